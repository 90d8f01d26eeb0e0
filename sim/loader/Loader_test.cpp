#include "sim/loader/Loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/machine/Machine.h"
#include "sim/platform/PlatformFixture.h"

namespace sim {
namespace {

std::string EfiDir() {
  const char* dir = std::getenv("DXE_EFI_DIR");
  return dir ? dir : "";
}

// ---- A minimal PE32+ image from a short description: .text at 0x1000, .data at 0x2000 holding
// a pointer to .text (one DIR64 fix-up), the relocation block at 0x2100.
struct TinyPe {
  static constexpr uint32_t kPe = 0x40, kOpt = kPe + 24, kOptSize = 240, kSections = kOpt + kOptSize;
  static constexpr uint64_t kBase = 0x180000000ULL;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x600, 0);

  void Put16(size_t at, uint16_t v) { std::memcpy(&bytes[at], &v, 2); }
  void Put32(size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
  void Put64(size_t at, uint64_t v) { std::memcpy(&bytes[at], &v, 8); }
  size_t Section(int i) const { return kSections + 40 * i; }

  TinyPe() {
    Put16(0, 0x5A4D);
    Put32(0x3C, kPe);
    Put32(kPe, 0x4550);
    Put16(kPe + 4, 0x8664);     // machine
    Put16(kPe + 6, 2);          // sections
    Put16(kPe + 20, kOptSize);  // optional header size
    Put16(kPe + 22, 0x2022);    // executable, large address aware, DLL
    Put16(kOpt, 0x20B);
    Put32(kOpt + 16, 0x1000);   // entry point
    Put64(kOpt + 24, kBase);
    Put32(kOpt + 32, 0x1000);   // section alignment
    Put32(kOpt + 36, 0x200);    // file alignment
    Put32(kOpt + 56, 0x3000);   // SizeOfImage
    Put32(kOpt + 60, 0x200);    // SizeOfHeaders
    Put16(kOpt + 68, 11);       // boot service driver
    Put32(kOpt + 108, 16);      // data directories
    Put32(kOpt + 112 + 5 * 8, 0x2100);  // base relocations
    Put32(kOpt + 116 + 5 * 8, 12);
    AddSection(0, ".text", 0x1000, 0x200, 0x200, 0x60000020);
    AddSection(1, ".data", 0x2000, 0x200, 0x400, 0xC0000040);
    bytes[0x200] = 0xC3;                      // ret
    Put64(0x400, kBase + 0x1000);            // the pointer to fix up
    Put32(0x500, 0x2000);                    // relocation block: page 0x2000
    Put32(0x504, 12);                        //   size 12: two entries
    Put16(0x508, (10 << 12) | 0x000);        //   DIR64 at 0x2000
    Put16(0x50A, 0);                         //   ABSOLUTE padding
  }
  // An export directory in .data naming "HwAccessBinding" at `rva`.
  void ExportBinding(uint32_t rva) {
    const size_t dir = 0x540;  // RVA 0x2140
    Put32(kOpt + 112, 0x2140);
    Put32(kOpt + 116, 0x60);
    Put32(dir + 20, 1);       // functions
    Put32(dir + 24, 1);       // names
    Put32(dir + 28, 0x2170);  // function RVAs
    Put32(dir + 32, 0x2174);  // name RVAs
    Put32(dir + 36, 0x2178);  // name ordinals
    Put32(0x570, rva);
    Put32(0x574, 0x2180);
    Put16(0x578, 0);
    std::memcpy(&bytes[0x580], "HwAccessBinding", 16);
  }
  void AddSection(int i, const char* name, uint32_t rva, uint32_t size, uint32_t raw, uint32_t flags) {
    size_t at = Section(i);
    std::memcpy(&bytes[at], name, std::strlen(name));
    Put32(at + 8, size);
    Put32(at + 12, rva);
    Put32(at + 16, size);
    Put32(at + 20, raw);
    Put32(at + 36, flags);
  }
};

TEST(LoaderTest, MapsAGeneratedImageAwayFromItsBaseAndAppliesItsFixUp) {
  TinyPe pe;
  LoadResult r = LoadImage(pe.bytes, "tiny");
  ASSERT_TRUE(r.image) << r.error;
  auto base = reinterpret_cast<uintptr_t>(r.image->Base());
  EXPECT_NE(base, TinyPe::kBase);
  EXPECT_EQ(base % 4096, 0u);
  uint64_t pointer;
  std::memcpy(&pointer, static_cast<uint8_t*>(r.image->Base()) + 0x2000, 8);
  EXPECT_EQ(pointer, base + 0x1000);
  EXPECT_EQ(static_cast<uint8_t*>(r.image->Base())[0x1000], 0xC3);
  EXPECT_EQ(static_cast<uint8_t*>(r.image->Base())[0x1200], 0);  // beyond the raw data: zero
  EXPECT_EQ(r.image->HardwareBinding(), nullptr);

  // With the export, the binding is found at its RVA in the mapped image.
  pe.ExportBinding(0x2010);
  r = LoadImage(pe.bytes, "tiny");
  ASSERT_TRUE(r.image) << r.error;
  EXPECT_EQ(reinterpret_cast<uint8_t*>(r.image->HardwareBinding()), static_cast<uint8_t*>(r.image->Base()) + 0x2010);
}

TEST(LoaderTest, RefusesMalformedImagesWithAClearMessage) {
  struct Case {
    const char* what;
    std::function<void(TinyPe&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"empty file", [](TinyPe& p) { p.bytes.clear(); }, "too short for a DOS header (0 bytes"},
      {"truncated DOS header", [](TinyPe& p) { p.bytes.resize(63); }, "too short"},
      {"bad DOS magic", [](TinyPe& p) { p.bytes[0] = 'Z'; }, "bad DOS magic"},
      {"PE header beyond the file", [](TinyPe& p) { p.Put32(0x3C, 0xFFFFFFF0); }, "lies beyond the end of the file"},
      {"bad PE signature", [](TinyPe& p) { p.bytes[TinyPe::kPe + 1] = 'X'; }, "bad PE signature"},
      {"32-bit x86 machine", [](TinyPe& p) { p.Put16(TinyPe::kPe + 4, 0x14C); }, "unsupported machine 0x14C"},
      {"AArch64 machine", [](TinyPe& p) { p.Put16(TinyPe::kPe + 4, 0xAA64); }, "unsupported machine 0xAA64"},
      {"PE32 optional header", [](TinyPe& p) { p.Put16(TinyPe::kOpt, 0x10B); }, "is not PE32+"},
      {"section raw data beyond the file", [](TinyPe& p) { p.Put32(p.Section(1) + 20, 0x500); },
       "section 1 (.data) raw data"},
      {"section raw offset wraps", [](TinyPe& p) { p.Put32(p.Section(1) + 20, 0xFFFFFF00); }, "beyond the end of the file"},
      {"section beyond SizeOfImage", [](TinyPe& p) { p.Put32(p.Section(1) + 12, 0x2F00); }, "lies outside the image"},
      {"overlapping sections", [](TinyPe& p) { p.Put32(p.Section(1) + 12, 0x1100); }, "overlaps section .text"},
      {"section table beyond the file", [](TinyPe& p) { p.Put16(TinyPe::kPe + 6, 60); }, "section table"},
      {"relocation outside the image", [](TinyPe& p) { p.Put32(0x500, 0x3000); p.Put16(0x508, (10 << 12) | 0xFFC); },
       "relocation at RVA 0x3FFC lies outside the image"},
      {"relocation straddling the end", [](TinyPe& p) { p.Put32(0x500, 0x2000); p.Put16(0x508, (10 << 12) | 0xFFC); },
       "relocation at RVA 0x2FFC lies outside the image"},
      {"relocation block of size 0", [](TinyPe& p) { p.Put32(0x504, 0); }, "bad size"},
      {"relocation block beyond its directory", [](TinyPe& p) { p.Put32(0x504, 0x40); }, "bad size"},
      {"unsupported relocation type", [](TinyPe& p) { p.Put16(0x508, (4 << 12) | 0x10); }, "unsupported relocation type 4"},
      {"relocation directory outside the image", [](TinyPe& p) { p.Put32(TinyPe::kOpt + 112 + 40, 0x2FFC); },
       "relocation directory"},
      {"entry point outside the image", [](TinyPe& p) { p.Put32(TinyPe::kOpt + 16, 0x3000); }, "entry point"},
      {"no relocations", [](TinyPe& p) { p.Put32(TinyPe::kOpt + 116 + 40, 0); }, "no base relocations"},
      {"huge SizeOfImage", [](TinyPe& p) { p.Put32(TinyPe::kOpt + 56, 0xFFFFF000); }, "SizeOfImage"},
      {"too many data directories", [](TinyPe& p) { p.Put32(TinyPe::kOpt + 108, 100); }, "data directories"},
      {"console subsystem", [](TinyPe& p) { p.Put16(TinyPe::kOpt + 68, 3); }, "subsystem 3 is not a UEFI image"},
      {"EFI ROM subsystem", [](TinyPe& p) { p.Put16(TinyPe::kOpt + 68, 13); }, "subsystem 13 is not a UEFI image"},
      {"misaligned hardware binding", [](TinyPe& p) { p.ExportBinding(0x2011); }, "HwAccessBinding is not pointer aligned"},
  };
  for (const Case& c : cases) {
    TinyPe pe;
    c.damage(pe);
    LoadResult r = LoadImage(pe.bytes, "bad.efi");
    EXPECT_FALSE(r.image) << c.what;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.what << ": got \"" << r.error << "\"";
    EXPECT_EQ(r.error.rfind("bad.efi: ", 0), 0u) << c.what;
  }
  EXPECT_NE(LoadImageFile("/nonexistent/x.efi").error.find("cannot open"), std::string::npos);
}

TEST(LoaderTest, EveryDriverImageLoadsRelocatedWithItsHardwareBinding) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  for (const char* name : {"AcpiTableDriver", "BoardInitDriver", "ImageAuthDriver", "HotPlugPolicyDriver"}) {
    LoadResult r = LoadImageFile(EfiDir() + "/" + name + ".efi");
    ASSERT_TRUE(r.image) << r.error;
    const LoadedImage& image = *r.image;
    EXPECT_NE(reinterpret_cast<uintptr_t>(image.Base()), image.PreferredBase()) << name;
    EXPECT_EQ(image.PreferredBase(), 0x180000000u) << name;
    ASSERT_NE(image.HardwareBinding(), nullptr) << name;
    EXPECT_TRUE(image.Contains(image.HardwareBinding())) << name;
    // The binding's initial value, the native table inside the image, went through a fix-up.
    EXPECT_TRUE(image.Contains(*image.HardwareBinding())) << name;
    EXPECT_TRUE(image.Contains(reinterpret_cast<void*>(image.EntryPoint()))) << name;
  }
}

// ---- The callback image against the emulated environment: both directions of the MS x64 ABI.

constexpr EFI_GUID kCallbackGroup = {0x6A1F2C3E, 0x0B5D, 0x4C1E, {0x9A, 0x7B, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

TEST(LoaderTest, CallbackImageCallsServicesAndTheHardwareTableAndIsCalledBack) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  LoadResult r = LoadImageFile(EfiDir() + "/CallbackTestImage.efi");
  ASSERT_TRUE(r.image) << r.error;
  Platform platform;
  Machine machine{platform.clock(), platform.trace()};
  ASSERT_TRUE(r.image->BindHardware(machine.Table()));
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  EFI_HANDLE handle = platform.CreateImageHandle(r.image->Base(), r.image->Size(), nullptr);
  ASSERT_NE(handle, nullptr);

  EXPECT_EQ(r.image->CallEntry(handle, platform.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(platform.Faults().Calls("HandleProtocol"), 1u);
  EXPECT_EQ(platform.Faults().Calls("CreateEventEx"), 1u);
  std::vector<PoolBuffer> pools = platform.Pools();
  ASSERT_EQ(pools.size(), 1u);
  ASSERT_EQ(pools[0].size, 64u);
  EXPECT_EQ(pools[0].type, EfiBootServicesData);
  auto* pool = static_cast<uint8_t*>(pools[0].buffer);
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(pool[i], static_cast<uint8_t>(i * 3 + 1)) << i;
  EXPECT_EQ(platform.OpenEvents(), 1u);
  // Through the hardware table: POST codes and a 1 ms PM-timer delay on the virtual clock.
  EXPECT_EQ(platform.trace().Of("post"), (std::vector<std::string>{"0xCA11", "0x27"}));
  EXPECT_GE(platform.clock().Nanoseconds(), 1'000'000u);

  // Host to image: the platform calls the notify function the image handed over when its group
  // (the fifth argument, on the stack) is signalled, with its context (the fourth, in a
  // register): the buffer's upper half. It is queued at TPL_CALLBACK and runs above TPL 7.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  platform.SignalEventGroup(kCallbackGroup);
  EXPECT_EQ(pool[32], 32 * 3 + 1);  // not yet
  bs->RestoreTPL(old);
  uint64_t words[2];
  std::memcpy(words, pool + 32, 16);
  EXPECT_EQ(words[0], 0xC0FFEEu);
  auto event = reinterpret_cast<EFI_EVENT>(words[1]);
  EXPECT_EQ(bs->CheckEvent(event), EFI_INVALID_PARAMETER);  // a live notify-signal event ...
  EXPECT_EQ(bs->SetTimer(event, TimerRelative, 1), EFI_INVALID_PARAMETER);  // ... and no timer
  std::memset(pool + 32, 0, 16);
  old = bs->RaiseTPL(TPL_CALLBACK - 1);
  platform.SignalEventGroup(kCallbackGroup);
  std::memcpy(words, pool + 32, 16);
  bs->RestoreTPL(old);
  EXPECT_EQ(words[0], 0xC0FFEEu);
  EXPECT_EQ(words[1], reinterpret_cast<uint64_t>(event));
  EXPECT_TRUE(NoMistakes(platform));

  // A handle without a loaded image: the service's failure reaches the image's own check.
  static int other;
  EFI_HANDLE stranger = platform.InstallProtocol(kCallbackGroup, &other);
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(r.image->CallEntry(stranger, platform.SystemTable()), EfiErrorCode(100));
  // A loaded image protocol naming another base is caught by the image.
  EFI_HANDLE elsewhere = platform.CreateImageHandle(reinterpret_cast<void*>(0x180000000ULL), r.image->Size(), nullptr);
  EXPECT_EQ(r.image->CallEntry(elsewhere, platform.SystemTable()), EfiErrorCode(101));
  EXPECT_EQ(platform.Pools().size(), 1u);  // both refused before allocating
}

}  // namespace
}  // namespace sim
