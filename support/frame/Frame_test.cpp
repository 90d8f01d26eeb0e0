#include "support/frame/Frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/platform/PlatformFixture.h"
#include "support/hw/FakeHw.h"
#include "support/uefi/Guids.h"

namespace {

// The frame against the emulated environment: a fresh platform per test, the frame bound to it.
struct FrameTest : sim::PlatformTest {};

// The last eight bytes of kGuidA read as a HOB header: a GUID-extension HOB 40 bytes long. A walk
// that took a name from a GUID HOB shorter than its header, with such a HOB behind it, would see
// kGuidA there.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x04, 0x00, 0x28, 0x00, 0, 0, 0, 0}};
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};

sim::PlatformOptions WithoutTables() {
  sim::PlatformOptions options;
  options.hobList = options.dxeServices = false;
  return options;
}

TEST_F(FrameTest, EntryStoresServicePointersAndFetchesTheHobListOnFirstUse) {
  EXPECT_EQ(gFrame.SystemTable, platform().SystemTable());
  EXPECT_EQ(gFrame.BootServices, platform().BootServices());
  EXPECT_EQ(gFrame.RuntimeServices, platform().RuntimeServices());
  EXPECT_EQ(gFrame.HobList, nullptr);
  EXPECT_EQ(GetHobList(), platform().HobList());
  EXPECT_EQ(gFrame.HobList, platform().HobList());  // cached
}

TEST_F(FrameTest, ConfigurationTableLookup) {
  Renew(WithoutTables());
  int a = 1, b = 2;
  void* out = &a;
  ASSERT_EQ(platform().SystemTable()->NumberOfTableEntries, 0u);
  EXPECT_EQ(GetConfigurationTable(&kGuidA, &out), EFI_NOT_FOUND);  // empty table
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(platform().AddConfigurationTable(kGuidB, &b), EFI_SUCCESS);
  ASSERT_EQ(platform().AddConfigurationTable(kGuidA, &a), EFI_SUCCESS);
  EXPECT_EQ(GetConfigurationTable(&kGuidA, &out), EFI_SUCCESS);
  EXPECT_EQ(out, &a);
  EXPECT_EQ(GetConfigurationTable(&HOB_LIST_GUID, &out), EFI_NOT_FOUND);
  EXPECT_EQ(out, nullptr);

  // A table naming one GUID twice (the platform replaces instead): the first entry in order wins.
  EFI_CONFIGURATION_TABLE twice[] = {{kGuidB, &b}, {kGuidA, &a}, {kGuidA, &b}};
  EFI_SYSTEM_TABLE st = *platform().SystemTable();
  st.NumberOfTableEntries = 3;
  st.ConfigurationTable = twice;
  FrameInit(&st);
  EXPECT_EQ(GetConfigurationTable(&kGuidA, &out), EFI_SUCCESS);
  EXPECT_EQ(out, &a);
}

TEST_F(FrameTest, HobLookupWithoutHobListFindsNothing) {
  Renew(WithoutTables());
  EXPECT_EQ(GetHobList(), nullptr);  // an empty configuration table
  EXPECT_EQ(GetFirstGuidHob(&kGuidA), nullptr);
  int other = 0;
  ASSERT_EQ(platform().AddConfigurationTable(kGuidB, &other), EFI_SUCCESS);
  EXPECT_EQ(GetHobList(), nullptr);  // entries, but none the HOB list
  EXPECT_EQ(GetFirstGuidHob(&kGuidA), nullptr);
  EXPECT_EQ(gFrame.HobList, nullptr);
}

TEST_F(FrameTest, FirstGuidHobSkipsOtherTypesAndShortHobs) {
  // After the PHIT: an FV HOB whose base and length spell kGuidA where a GUID HOB's name would
  // sit, a GUID HOB of another name, a GUID HOB shorter than its header followed by the 40-byte
  // kGuidA HOB that completes the name it would read, and a second kGuidA HOB.
  uint64_t halves[2];
  std::memcpy(halves, &kGuidA, sizeof halves);
  platform().AddFvHob(halves[0], halves[1]);
  platform().AddGuidHob(kGuidB, std::vector<uint8_t>(8, 0));
  std::vector<uint8_t> shortHob = {EFI_HOB_TYPE_GUID_EXTENSION, 0, 16, 0, 0, 0, 0, 0};
  shortHob.insert(shortHob.end(), reinterpret_cast<const uint8_t*>(&kGuidA),
                  reinterpret_cast<const uint8_t*>(&kGuidA) + 8);
  platform().AddRawHob(shortHob);
  platform().AddGuidHob(kGuidA, std::vector<uint8_t>(16, 0x5A));
  platform().AddGuidHob(kGuidA, {});

  const auto* list = static_cast<const UINT8*>(platform().HobList());
  const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&kGuidA);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(reinterpret_cast<const UINT8*>(hob) - list, 56 + sizeof(EFI_HOB_FIRMWARE_VOLUME) + 32 + 16);
  EXPECT_EQ(hob->Header.HobLength, 40u);
  EXPECT_EQ(GuidHobDataSize(hob), 16u);
  EXPECT_EQ(*static_cast<const UINT8*>(GuidHobData(hob)), 0x5A);
  EXPECT_EQ(GetHobList(), list);
  EXPECT_EQ(gFrame.HobList, list);  // cached
  // The next one of that name is the empty kGuidA HOB; after it there is none.
  const EFI_HOB_GUID_TYPE* next = GetNextGuidHob(&kGuidA, hob);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(reinterpret_cast<const UINT8*>(next) - reinterpret_cast<const UINT8*>(hob), 40);
  EXPECT_EQ(GuidHobDataSize(next), 0u);
  EXPECT_EQ(GetNextGuidHob(&kGuidA, next), nullptr);
  EXPECT_EQ(GetNextGuidHob(&kGuidA, nullptr), nullptr);
}

TEST_F(FrameTest, ZeroLengthHobEndsTheWalk) {
  platform().AddRawHob(std::vector<uint8_t>{EFI_HOB_TYPE_FV, 0, 0, 0, 0, 0, 0, 0});
  platform().AddGuidHob(kGuidA, {});
  EXPECT_EQ(GetFirstGuidHob(&kGuidA), nullptr);
}

TEST_F(FrameTest, PoolWrappers) {
  sim::Platform& p = platform();
  const char src[] = "abcdefghijklmnop";
  auto* copy = static_cast<char*>(PoolAllocateCopy(16, src));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, src, 16), 0);
  EXPECT_EQ(p.PoolType(copy), EfiBootServicesData);
  // 16 bytes to 8: 8 copied, the old buffer freed.
  auto* smaller = static_cast<char*>(PoolReallocate(16, 8, copy));
  ASSERT_NE(smaller, nullptr);
  EXPECT_EQ(std::memcmp(smaller, "abcdefgh", 8), 0);
  EXPECT_FALSE(p.PoolType(copy).has_value());
  EXPECT_EQ(p.OutstandingPools(), 1u);
  // Growing zero-fills the new part (fresh pool memory is not zero).
  auto* larger = static_cast<char*>(PoolReallocate(8, 12, smaller));
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(std::memcmp(larger, "abcdefgh\0\0\0\0", 12), 0);
  // A failed reallocation leaves the old buffer untouched and owned by the caller.
  p.Faults().FailNextAllocation();
  EXPECT_EQ(PoolReallocate(12, 64, larger), nullptr);
  EXPECT_TRUE(p.PoolType(larger).has_value());
  EXPECT_EQ(std::memcmp(larger, "abcdefgh", 8), 0);
  auto* zeroed = static_cast<UINT8*>(PoolAllocateZeroed(33));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(zeroed[i], 0);
  PoolFree(zeroed);
  PoolFree(larger);
  EXPECT_TRUE(sim::NothingOutstanding(p));
  p.Faults().FailNextAllocation();
  EXPECT_EQ(PoolAllocate(4), nullptr);
  p.Faults().FailNextAllocation();
  EXPECT_EQ(PoolAllocateZeroed(4), nullptr);
  p.Faults().FailNextAllocation();
  EXPECT_EQ(PoolAllocateCopy(4, src), nullptr);
  EXPECT_EQ(p.Faults().Injected(), 4u);
  EXPECT_TRUE(sim::NothingOutstanding(p));
}

constexpr EFI_GUID kVendor = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// A whole read, then a run with each of the read's allocations failed in turn on a fresh platform.
TEST_F(FrameTest, ReadVariableAllocReadsTheWholeVariableAndFailsCleanlyAtEachAllocation) {
  const std::vector<uint8_t> data = Pattern(1159);
  platform().SetVariable(u"SaSetup", kVendor, kNvBs, data);
  uint64_t before = platform().Faults().AllocationCount();
  void* buffer = nullptr;
  UINTN size = 0;
  ASSERT_EQ(ReadVariableAlloc(u"SaSetup", &kVendor, &buffer, &size), EFI_SUCCESS);
  uint64_t used = platform().Faults().AllocationCount() - before;
  ASSERT_EQ(size, data.size());
  EXPECT_EQ(std::memcmp(buffer, data.data(), size), 0);
  EXPECT_EQ(platform().PoolType(buffer), EfiBootServicesData);
  PoolFree(buffer);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));

  // A missing variable: the service's status, no buffer.
  buffer = reinterpret_cast<void*>(1);
  EXPECT_EQ(ReadVariableAlloc(u"SaSetup", &kGuidA, &buffer, &size), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);

  ASSERT_GE(used, 1u);
  for (uint64_t n = 1; n <= used; ++n) {
    sim::Platform& p = Renew();
    p.SetVariable(u"SaSetup", kVendor, kNvBs, data);
    p.Faults().FailAllocationFromNow(n);
    buffer = reinterpret_cast<void*>(1);
    EXPECT_EQ(ReadVariableAlloc(u"SaSetup", &kVendor, &buffer, &size), EFI_OUT_OF_RESOURCES) << n;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(p.Faults().Injected(), 1u);
    EXPECT_TRUE(sim::NothingOutstanding(p));
  }
}

// The variable grows between the size probe and the read: the platform's GetVariable behind a
// forwarder that records the sizes it is given and lets the board rewrite the variable, 100 bytes
// longer, after the probe. The read is given the allocated size, so the platform's heap buffer is never overrun.
struct GrowingVariable {
  static inline GrowingVariable* self = nullptr;
  EFI_RUNTIME_SERVICES rt;
  decltype(EFI_RUNTIME_SERVICES::GetVariable) platformGetVariable;
  std::vector<UINTN> sizes;

  static EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                                       UINTN* size, void* data) {
    self->sizes.push_back(*size);
    EFI_STATUS status = self->platformGetVariable(name, vendor, attributes, size, data);
    if (status == EFI_BUFFER_TOO_SMALL && self->sizes.size() == 1)
      sim::Platform::Current()->SetVariable(u"Setup", kGuidA, kNvBs, std::vector<uint8_t>(*size + 100, 0xEE));
    return status;
  }
};

TEST_F(FrameTest, VariableThatGrowsBetweenProbeAndReadDoesNotOverflow) {
  platform().SetVariable(u"Setup", kGuidA, kNvBs, {1, 2, 3, 4});
  GrowingVariable growing{*platform().RuntimeServices(), platform().RuntimeServices()->GetVariable, {}};
  growing.rt.GetVariable = GrowingVariable::GetVariable;
  GrowingVariable::self = &growing;
  gFrame.RuntimeServices = &growing.rt;
  void* buffer = reinterpret_cast<void*>(1);
  UINTN size = 0;
  EXPECT_EQ(ReadVariableAlloc(u"Setup", &kGuidA, &buffer, &size), EFI_BUFFER_TOO_SMALL);
  GrowingVariable::self = nullptr;
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(growing.sizes, (std::vector<UINTN>{0, 4}));  // the allocated size, not the grown one
  ASSERT_TRUE(platform().FindVariable(u"Setup", kGuidA).has_value());
  EXPECT_EQ(platform().FindVariable(u"Setup", kGuidA)->data.size(), 104u);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

// The support library's protocol-notify routine against the real database: its first signal
// runs the handler with nothing new for the registration, later installs are reported once each,
// and a failing registration leaves no event behind.
struct NotifySeen {
  void* registration = nullptr;
  std::vector<void*> interfaces;
};
NotifySeen* gSeen = nullptr;
constexpr EFI_GUID kWatched = {0x651B7EBD, 0xCE13, 0x41D0, {0x82, 0xE5, 0xA0, 0x63, 0xAB, 0xBE, 0x9B, 0xB6}};
void EFIAPI OnWatched(EFI_EVENT, void*) {
  void* iface;
  while (gFrame.BootServices->LocateProtocol(&kWatched, gSeen->registration, &iface) == EFI_SUCCESS)
    gSeen->interfaces.push_back(iface);
}

TEST_F(FrameTest, ProtocolNotifyRoutineSeesEachInstanceOnce) {
  sim::Platform& platform = this->platform();
  static int early, late1, late2;
  NotifySeen seen;
  gSeen = &seen;
  platform.InstallProtocol(kWatched, &early);
  EFI_EVENT e = CreateProtocolNotifyEvent(&kWatched, TPL_CALLBACK, OnWatched, &seen.registration);
  ASSERT_NE(e, nullptr);
  // A registration reports installs after it; the first signal finds nothing new.
  EXPECT_TRUE(seen.interfaces.empty());
  platform.InstallProtocol(kWatched, &late1);
  platform.InstallProtocol(kWatched, &late2);
  EXPECT_EQ(seen.interfaces, (std::vector<void*>{&late1, &late2}));
  EXPECT_TRUE(platform.Mistakes().empty());

  platform.Faults().FailService("RegisterProtocolNotify", EFI_OUT_OF_RESOURCES);
  size_t open = platform.OpenEvents();
  EXPECT_EQ(CreateProtocolNotifyEvent(&kWatched, TPL_CALLBACK, OnWatched, &seen.registration), nullptr);
  EXPECT_EQ(platform.OpenEvents(), open);
  EXPECT_TRUE(platform.Mistakes().empty());
  gSeen = nullptr;
}

TEST(PciConfigRead, AccessWidthsFollowAlignment) {
  FakeHw hw;
  for (UINT64 a = 0; a < 16; ++a) hw.mmio[PCIE_CONFIG_BASE + 0x100 + a] = static_cast<UINT8>(0x10 + a);
  struct Case {
    UINTN address, count;
    std::vector<unsigned> widths;
  };
  const Case cases[] = {
      {0x101, 7, {1, 2, 4}},     // odd start: byte, then word to reach 32-bit alignment, then a dword
      {0x102, 5, {2, 2, 1}},     // word, then the tail as word and byte
      {0x100, 8, {4, 4}},
      {0x103, 1, {1}},
      {0x101, 2, {1, 1}},        // after the byte only one remains: no word
  };
  for (const auto& c : cases) {
    hw.mmioReads.clear();
    UINT8 out[16] = {};
    EXPECT_EQ(PciConfigRead(c.address, c.count, out), c.count);
    std::vector<unsigned> widths;
    for (auto& r : hw.mmioReads) widths.push_back(r.first);
    EXPECT_EQ(widths, c.widths) << std::hex << c.address;
    for (UINTN i = 0; i < c.count; ++i) EXPECT_EQ(out[i], 0x10 + (c.address - 0x100) + i);
  }
}

// The PM-timer waits, with a fake counter advancing one tick per read. A chunk of c ticks reads
// its base, then checks c + 1 times with a pause between checks; so the base read of each chunk
// and its first check are the reads with no pause before them, and the next chunk's base lies
// c + 2 ticks after this one's.
std::vector<UINT64> ObservedChunks(const FakeHw& hw) {
  std::vector<UINT64> chunks;
  const auto& r = hw.pmReadsWithoutPause;
  for (size_t i = 0; i + 1 < r.size(); i += 2) {
    uint32_t next = i + 2 < r.size() ? r[i + 2] : hw.pmCounter;
    chunks.push_back(((next - r[i]) & 0xFFFFFF) - 2);
  }
  return chunks;
}

TEST(PmTimer, ChunkSizes) {
  struct Case {
    UINT64 ticks;
    std::vector<UINT64> chunks;
  };
  const Case cases[] = {
      {4194303, {4194303}},     // just under 2^22: one partial chunk
      {4194304, {0, 4194304}},  // exactly 2^22: an empty first chunk, then one whole
      {4194335, {31, 4194304}},
      {2 * 4194304 + 5, {5, 4194304, 4194304}},
      {100, {100}},
      {0, {0}},
  };
  for (const auto& c : cases) {
    FakeHw hw;
    hw.pmCounter = 0xABCDEF;
    PmTimerWait(c.ticks);
    EXPECT_EQ(ObservedChunks(hw), c.chunks) << c.ticks;
  }
}

TEST(PmTimer, FiveSecondDelayRunsAsOnePartialAndFourWholeChunks) {
  FakeHw hw;
  EXPECT_EQ(MicroSecondDelay(5000000), 5000000u);  // 17,897,725 ticks
  EXPECT_EQ(ObservedChunks(hw), (std::vector<UINT64>{1120509, 4194304, 4194304, 4194304, 4194304}));
}

TEST(PmTimer, ZeroMicrosecondsReturnsAtTheNextIncrement) {
  FakeHw hw;
  hw.pmCounter = 77;
  EXPECT_EQ(MicroSecondDelay(0), 0u);
  EXPECT_EQ(hw.pmReads, 2u);
  EXPECT_EQ(hw.pmCounter, 79u);
}

TEST(PmTimer, CounterWrapDoesNotEndTheWaitEarly) {
  FakeHw hw;
  hw.pmCounter = 0xFFFFF0;
  PmTimerWait(0x40);
  // The counter wrapped to 0 after 16 ticks; the wait still ran its full 0x40 ticks.
  EXPECT_EQ(hw.pmReads, 0x40u + 2);
  EXPECT_EQ(hw.pmCounter, (0xFFFFF0u + 0x42u) & 0xFFFFFFu);
}

TEST(PmTimer, ScriptedJumpOverTheWrap) {
  FakeHw hw;
  // Base 0xFFFF00, target 0x1000000 (mod 2^24 = 0). The counter jumps to 0x000010 (past the
  // target, after the wrap): the wait ends there, not at the wrap itself.
  hw.pmScript = {0xFFFF00, 0xFFFFF0, 0xFFFFFF, 0x000000, 0x000010};
  PmTimerWait(0x100);
  EXPECT_EQ(hw.pmReads, 5u);
}

}  // namespace
