// GetResourcePadding over hostile configuration spaces: capability lists that loop or point
// into the header, pointers of 0xFF, bridges whose secondary bus leads back to an ancestor,
// all-ones devices. Every request must end, stay inside its buffers and leave nothing behind.
//
// Input: byte 0 = number of requests (low 4 bits); then function records, each
// {root bridge (bit 0) | header-bytes count / 2 (bits 1-7), bus, device << 3 | function, bytes...}
// giving the first bytes of that function's configuration space (the rest reads 0; absent
// functions read all ones); then the requests, {root bridge (bit 0) | path root (bits 1-2),
// bus, device << 3 | function}, taken from the end of the input.
//
// One input is one driver start and at most four of its requests (the
// others are laid out but not made): a request for a switch port may scan a whole root bridge
// for its parent, once for every switch level up to the driver's depth bound, so the request
// count is what bounds an input's cost. Four reach the cache (a port asked twice) and the
// switch-bus census as well as fifteen would; the driver's tables hold hundreds of entries.
// The platform is built once per process and rolled back after each input to what it held
// before the driver started.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hotplug/HotPlug.h"
#include "hotplug/HotPlugProtocol.h"
#include "hotplug/chipset/BoardPolicy.h"
#include "fuzz/FuzzPlatform.h"
#include "sim/platform/Platform.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"

namespace {

constexpr uint64_t ECAM = 0xC0000000, WINDOW = 0x10000000;
constexpr size_t CONFIG = 256;
// Function records an input can give; further records are ignored. The buffers are allocated
// once, so an input allocates nothing of its own (libFuzzer's leak check stays quiet).
constexpr size_t kMaxFunctions = 2048;
constexpr size_t kMaxRequests = 4;

// The configuration-space model below is the harness, not the code under test: it is built
// without coverage instrumentation, so that its branches neither slow the whole-bus scans of the
// driver nor count as new coverage.

// 2 root bridges x 256 buses x 256 device/functions: the function's buffer, or null (absent).
uint8_t* gSpace[2 * 256 * 256];
// One bit per entry of gSpace, set when it holds a buffer: the parent search reads every
// device of a root bridge, nearly all absent, and these 16 KiB stay in the first-level cache
// where the 1 MiB of pointers (one cache line per device) does not.
uint64_t gPresent[2 * 256 * 256 / 64];
uint8_t gBuffers[kMaxFunctions][CONFIG];
size_t gUsed[kMaxFunctions];
size_t gUsedCount = 0;

// A read of `width` bytes at `address`: all ones outside the window and for an absent function;
// for a present one its bytes, those past the first CONFIG reading 0. A read that stays inside
// the CONFIG bytes (nearly all of them) is one table lookup and one copy.
//
// The EFIAPI accessors follow the Microsoft calling convention, under which the vector
// registers 6 to 15 belong to the caller: an accessor that may call a System V function
// (this one, or a sanitizer's report routine on a cold path) saves and restores all ten on
// every read. So this is inlined into them, and they are built without sanitizer checks: every
// index they form is masked into gSpace and every copy stays inside a CONFIG-byte buffer,
// while the driver that calls them keeps all its checks.
#define HARNESS_ACCESSOR [[clang::no_sanitize("coverage", "address", "undefined"), gnu::always_inline]] inline
template <typename T>
HARNESS_ACCESSOR T Read(uint64_t address) {
  uint64_t o = address - ECAM;  // wraps to a huge offset below the window
  if (o >= 2 * WINDOW) return static_cast<T>(~T{0});
  size_t index = (o >> 12) & 0x1FFFF;  // root bridge, bus, device, function
  if (!(gPresent[index / 64] >> (index % 64) & 1)) return static_cast<T>(~T{0});
  const uint8_t* f = gSpace[index];
  size_t reg = o & 0xFFF;
  T v = 0;
  if (reg + sizeof(T) <= CONFIG) {
    std::memcpy(&v, f + reg, sizeof(T));
    return v;
  }
  for (size_t i = 0; i < sizeof(T); ++i)
    if (reg + i < CONFIG) v = static_cast<T>(v | static_cast<T>(static_cast<T>(f[reg + i]) << (8 * i)));
  return v;
}

UINT8 EFIAPI IoRead8(UINT16) { return 0xFF; }
UINT16 EFIAPI IoRead16(UINT16) { return 0xFFFF; }
UINT32 EFIAPI IoRead32(UINT16) { return 0xFFFFFFFF; }
void EFIAPI IoWrite8(UINT16, UINT8) {}
void EFIAPI IoWrite16(UINT16, UINT16) {}
void EFIAPI IoWrite32(UINT16, UINT32) {}
#define HARNESS_EFIAPI [[clang::no_sanitize("coverage", "address", "undefined")]]
HARNESS_EFIAPI UINT8 EFIAPI MmioRead8(UINT64 a) { return Read<UINT8>(a); }
HARNESS_EFIAPI UINT16 EFIAPI MmioRead16(UINT64 a) { return Read<UINT16>(a); }
HARNESS_EFIAPI UINT32 EFIAPI MmioRead32(UINT64 a) { return Read<UINT32>(a); }
HARNESS_EFIAPI UINT64 EFIAPI MmioRead64(UINT64 a) {
  return Read<UINT32>(a) | (static_cast<UINT64>(Read<UINT32>(a + 4)) << 32);
}
void EFIAPI MmioWrite8(UINT64, UINT8) {}
void EFIAPI MmioWrite16(UINT64, UINT16) {}
void EFIAPI MmioWrite32(UINT64, UINT32) {}
void EFIAPI MmioWrite64(UINT64, UINT64) {}
UINT64 EFIAPI ReadMsr(UINT32) { return 0; }
void EFIAPI WriteMsr(UINT32, UINT64) {}
void EFIAPI Cpuid(UINT32, UINT32, UINT32* a, UINT32* b, UINT32* c, UINT32* d) {
  for (UINT32* p : {a, b, c, d})
    if (p) *p = 0;
}
UINT64 EFIAPI Zero() { return 0; }
void EFIAPI Ignore64(UINT64) {}
void EFIAPI Nothing() {}

const HW_ACCESS_TABLE kTable = {IoRead8,     IoRead16,    IoRead32,    IoWrite8,     IoWrite16, IoWrite32,
                                MmioRead8,   MmioRead16,  MmioRead32,  MmioRead64,   MmioWrite8, MmioWrite16,
                                MmioWrite32, MmioWrite64, ReadMsr,     WriteMsr,     Cpuid,     Zero,
                                Ignore64,    Zero,        Ignore64,    Zero,         Ignore64,  Nothing,
                                Nothing,     Nothing,     Zero,        Nothing,      Zero,      Nothing};

std::vector<uint8_t> Path(unsigned root, unsigned dev, unsigned fn) {
  std::vector<uint8_t> p = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, static_cast<uint8_t>(root), 0, 0, 0,
                            0x01, 0x01, 0x06, 0x00, static_cast<uint8_t>(fn), static_cast<uint8_t>(dev),
                            0x7F, 0xFF, 0x04, 0x00};
  return p;
}

sim::Platform* gPlatform;
fuzzplatform::Holdings* gIdle;  // the platform before the driver starts

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gPlatform = new sim::Platform;
  gPlatform->trace().SetRecording(false);  // millions of inputs would fill it
  FrameInit(gPlatform->SystemTable());
  // Root ports get something to share: every PchSetup and SaSetup entry asks for buses,
  // memory and I/O; the discrete host-router override is off.
  std::vector<uint8_t> pch(PCH_SETUP_VARIABLE_SIZE, 0x30), sa(SA_SETUP_VARIABLE_SIZE, 0x21);
  gPlatform->SetVariable(u"PchSetup", PCH_SETUP_VARIABLE_GUID, 7, pch);
  gPlatform->SetVariable(u"SaSetup", SA_SETUP_VARIABLE_GUID, 7, sa);
  gPlatform->DropHistory();
  gIdle = new fuzzplatform::Holdings(fuzzplatform::HoldingsOf(*gPlatform));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t requests = data[0] & 0x0F;
  if (size < 1 + 3 * requests) return 0;
  size_t end = size - 3 * requests;
  for (size_t i = 0; i < gUsedCount; ++i) {
    gSpace[gUsed[i]] = nullptr;
    gPresent[gUsed[i] / 64] = 0;
  }
  gUsedCount = 0;
  for (size_t at = 1; at + 3 <= end;) {
    size_t count = (data[at] >> 1) * 2u;
    size_t index = (static_cast<size_t>(data[at] & 1) << 16) | (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    size_t n = count < end - at ? count : end - at;
    if (!gSpace[index]) {
      if (gUsedCount == kMaxFunctions) break;
      gSpace[index] = gBuffers[gUsedCount];
      gPresent[index / 64] |= 1ull << (index % 64);
      std::memset(gSpace[index], 0, CONFIG);
      gUsed[gUsedCount++] = index;
    }
    std::memcpy(gSpace[index], data + at, n);
    at += n;
  }

  sim::Platform& platform = *gPlatform;
  HwBind(&kTable);
  if (HotPlugPolicyDriverEntry(nullptr, platform.SystemTable()) != EFI_SUCCESS) std::abort();
  auto* hp = static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL*>(platform.FindProtocol(EFI_PCI_HOT_PLUG_INIT_PROTOCOL_GUID));
  if (!hp) std::abort();
  size_t kept = platform.OutstandingPools();  // the driver's list and context, kept for the boot
  for (size_t i = 0; i < requests && i < kMaxRequests; ++i) {
    const uint8_t* r = data + end + 3 * i;
    auto path = Path((r[0] >> 1) & 3, r[2] >> 3, r[2] & 7);
    uint64_t address = (static_cast<uint64_t>(r[0] & 1) << 32) | (static_cast<uint64_t>(r[1]) << 24) |
                       (static_cast<uint64_t>(r[2] >> 3) << 16) | (static_cast<uint64_t>(r[2] & 7) << 8);
    void* padding = nullptr;
    EFI_HPC_STATE state = 0;
    EFI_HPC_PADDING_ATTRIBUTES attributes{};
    EFI_STATUS s = hp->GetResourcePadding(hp, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()), address, &state,
                                          &padding, &attributes);
    if (s != EFI_SUCCESS || !padding) std::abort();
    const auto* list = static_cast<const uint8_t*>(padding);
    if (list[184] != 0x79 || list[0] != 0x8A) std::abort();
    platform.BootServices()->FreePool(padding);
  }
  HwBind(&gNativeHwAccess);
  // What the driver keeps for the boot (its list and context, its protocol) stays; nothing else may.
  if (platform.OutstandingPools() != kept) {
    std::fprintf(stderr, "%zu pool buffer(s) outstanding, %zu kept\n", platform.OutstandingPools(), kept);
    std::abort();
  }
  fuzzplatform::CheckOnlyKept(platform, *gIdle, {.interfaces = 1}, "an input");
  fuzzplatform::RollBack(platform, *gIdle);
  return 0;
}
