#include "support/frame/Frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "support/hw/FakeHw.h"
#include "support/uefi/Guids.h"

namespace {

// A minimal system table for the frame alone: pool from malloc (tracked, with a failure switch),
// a configuration table the test fills, and a variable that can grow between two reads.
struct FrameFixture : ::testing::Test {
  static FrameFixture* self;
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  std::vector<EFI_CONFIGURATION_TABLE> config;
  std::set<void*> pools;
  int failAllocations = 0;
  std::vector<UINT8> variable = {1, 2, 3, 4};
  UINTN growBy = 0;  // bytes the variable grows after each size probe
  std::vector<UINTN> readSizes;

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN size, void** out) {
    if (self->failAllocations > 0) {
      --self->failAllocations;
      return EFI_OUT_OF_RESOURCES;
    }
    *out = std::malloc(size ? size : 1);
    self->pools.insert(*out);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePool(void* p) {
    if (self->pools.erase(p) == 0) return EFI_INVALID_PARAMETER;
    std::free(p);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetVariable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN* size, void* data) {
    self->readSizes.push_back(*size);
    if (*size < self->variable.size()) {
      *size = self->variable.size();
      self->variable.resize(self->variable.size() + self->growBy, 0xEE);
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, self->variable.data(), self->variable.size());
    *size = self->variable.size();
    return EFI_SUCCESS;
  }

  void SetUp() override {
    self = this;
    bs.AllocatePool = AllocatePool;
    bs.FreePool = FreePool;
    rt.GetVariable = GetVariable;
    st.BootServices = &bs;
    st.RuntimeServices = &rt;
    Publish();
  }
  void TearDown() override {
    for (void* p : pools) std::free(p);
    self = nullptr;
  }
  void Publish() {
    st.NumberOfTableEntries = config.size();
    st.ConfigurationTable = config.data();
    FrameInit(&st);
  }
};
FrameFixture* FrameFixture::self = nullptr;

constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};

// Appends one HOB to a byte list.
void AddHob(std::vector<UINT8>& list, UINT16 type, UINT16 length, const EFI_GUID* name = nullptr,
            UINT8 fill = 0) {
  size_t at = list.size();
  list.resize(at + (length < 8 ? 8 : length), fill);
  std::memcpy(&list[at], &type, 2);
  std::memcpy(&list[at + 2], &length, 2);
  if (name != nullptr && length >= 24) std::memcpy(&list[at + 8], name, 16);
}

TEST_F(FrameFixture, EntryStoresServicePointers) {
  EXPECT_EQ(gFrame.SystemTable, &st);
  EXPECT_EQ(gFrame.BootServices, &bs);
  EXPECT_EQ(gFrame.RuntimeServices, &rt);
  EXPECT_EQ(gFrame.HobList, nullptr);
}

TEST_F(FrameFixture, ConfigurationTableLookup) {
  int a = 1, b = 2;
  void* out = &a;
  EXPECT_EQ(GetConfigurationTable(&kGuidA, &out), EFI_NOT_FOUND);  // empty table
  EXPECT_EQ(out, nullptr);
  config = {{kGuidB, &b}, {kGuidA, &a}, {kGuidA, &b}};
  Publish();
  EXPECT_EQ(GetConfigurationTable(&kGuidA, &out), EFI_SUCCESS);
  EXPECT_EQ(out, &a);  // first match in order
  EXPECT_EQ(GetConfigurationTable(&HOB_LIST_GUID, &out), EFI_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
}

TEST_F(FrameFixture, HobLookupWithoutHobListFindsNothing) {
  int other = 0;
  config = {{kGuidB, &other}};
  Publish();
  EXPECT_EQ(GetHobList(), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&kGuidA), nullptr);
}

TEST_F(FrameFixture, FirstGuidHobSkipsOtherTypesAndShortHobs) {
  std::vector<UINT8> hobs;
  AddHob(hobs, EFI_HOB_TYPE_HANDOFF, 56);
  AddHob(hobs, EFI_HOB_TYPE_GUID_EXTENSION, 32, &kGuidB);
  AddHob(hobs, EFI_HOB_TYPE_GUID_EXTENSION, 16, nullptr, 0);  // shorter than its header: matches nothing
  AddHob(hobs, EFI_HOB_TYPE_GUID_EXTENSION, 40, &kGuidA, 0x5A);
  AddHob(hobs, EFI_HOB_TYPE_GUID_EXTENSION, 24, &kGuidA);
  AddHob(hobs, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  // Make the short HOB's bytes spell kGuidA where a name would sit past its end.
  std::memcpy(&hobs[56 + 32 + 8], &kGuidA, 8);
  config = {{HOB_LIST_GUID, hobs.data()}};
  Publish();
  const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&kGuidA);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(reinterpret_cast<const UINT8*>(hob) - hobs.data(), 56 + 32 + 16);
  EXPECT_EQ(GuidHobDataSize(hob), 16u);
  EXPECT_EQ(*static_cast<const UINT8*>(GuidHobData(hob)), 0x5A);
  EXPECT_EQ(GetHobList(), hobs.data());
  EXPECT_EQ(gFrame.HobList, hobs.data());  // cached
}

TEST_F(FrameFixture, ZeroLengthHobEndsTheWalk) {
  std::vector<UINT8> hobs;
  AddHob(hobs, EFI_HOB_TYPE_HANDOFF, 0);
  AddHob(hobs, EFI_HOB_TYPE_GUID_EXTENSION, 24, &kGuidA);
  AddHob(hobs, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  config = {{HOB_LIST_GUID, hobs.data()}};
  Publish();
  EXPECT_EQ(GetFirstGuidHob(&kGuidA), nullptr);
}

TEST_F(FrameFixture, PoolWrappers) {
  const char src[] = "abcdefghijklmnop";
  auto* copy = static_cast<char*>(PoolAllocateCopy(16, src));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, src, 16), 0);
  // 16 bytes to 8: 8 copied, the old buffer freed.
  auto* smaller = static_cast<char*>(PoolReallocate(16, 8, copy));
  ASSERT_NE(smaller, nullptr);
  EXPECT_EQ(std::memcmp(smaller, "abcdefgh", 8), 0);
  EXPECT_EQ(pools.count(copy), 0u);
  // Growing zero-fills the new part.
  auto* larger = static_cast<char*>(PoolReallocate(8, 12, smaller));
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(std::memcmp(larger, "abcdefgh\0\0\0\0", 12), 0);
  // A failed reallocation leaves the old buffer untouched and owned by the caller.
  failAllocations = 1;
  EXPECT_EQ(PoolReallocate(12, 64, larger), nullptr);
  EXPECT_EQ(pools.count(larger), 1u);
  EXPECT_EQ(std::memcmp(larger, "abcdefgh", 8), 0);
  auto* zeroed = static_cast<UINT8*>(PoolAllocateZeroed(33));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(zeroed[i], 0);
  PoolFree(zeroed);
  PoolFree(larger);
  EXPECT_TRUE(pools.empty());
  failAllocations = 1;
  EXPECT_EQ(PoolAllocate(4), nullptr);
}

TEST_F(FrameFixture, ReadVariableAlloc) {
  void* buffer = nullptr;
  UINTN size = 0;
  ASSERT_EQ(ReadVariableAlloc(u"Setup", &kGuidA, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(buffer, "\1\2\3\4", 4), 0);
  PoolFree(buffer);
  failAllocations = 1;
  EXPECT_EQ(ReadVariableAlloc(u"Setup", &kGuidA, &buffer, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(FrameFixture, VariableThatGrowsBetweenProbeAndReadDoesNotOverflow) {
  growBy = 100;
  void* buffer = reinterpret_cast<void*>(1);
  UINTN size = 0;
  EXPECT_EQ(ReadVariableAlloc(u"Setup", &kGuidA, &buffer, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer, nullptr);
  ASSERT_EQ(readSizes.size(), 2u);
  EXPECT_EQ(readSizes[0], 0u);
  EXPECT_EQ(readSizes[1], 4u);  // the allocated size, not the grown one
  EXPECT_TRUE(pools.empty());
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
