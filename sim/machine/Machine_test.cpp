#include "sim/machine/Machine.h"

#include <gtest/gtest.h>

#include <csetjmp>

#include "support/frame/Frame.h"

namespace sim {
namespace {

struct MachineTest : ::testing::Test {
  Clock clock;
  Trace trace{clock};
  Machine machine{clock, trace};
  const HW_ACCESS_TABLE* hw = nullptr;
  void SetUp() override {
    hw = machine.Table();
    HwBind(hw);
  }
  void TearDown() override { HwBind(&gNativeHwAccess); }
};

TEST_F(MachineTest, PmTimerFollowsTheClockAndEachReadCostsOneQuantum) {
  machine.PmIo().SetQuantum(500);
  clock.Advance(1'000'000'000);  // one second: 3,579,545 ticks
  EXPECT_EQ(hw->IoRead32(0x1808), 3579545u);
  EXPECT_EQ(clock.Nanoseconds(), 1'000'000'500u);
  // The counter is 24 bits wide: five seconds are 17,897,725 ticks, which read as 1,120,509.
  Clock c2;
  Trace t2{c2};
  Machine m2{c2, t2};
  c2.Advance(5'000'000'000);
  EXPECT_EQ(m2.IoRead(0x1808, 4), 1120509u);
  EXPECT_EQ(machine.PmIo().TimerReads(), 1u);
}

TEST_F(MachineTest, PmTimerBytesAndWordsReadTheirPartOfTheCount) {
  machine.PmIo().SetQuantum(0);
  clock.Advance(1'000'000'000);  // 3,579,545 = 0x369E99 ticks
  machine.PmIo().Byte(9) = 0x55;  // plain storage behind the timer must never show through
  EXPECT_EQ(hw->IoRead8(0x1808), 0x99u);
  EXPECT_EQ(hw->IoRead8(0x1809), 0x9Eu);
  EXPECT_EQ(hw->IoRead16(0x180A), 0x0036u);
  EXPECT_EQ(hw->IoRead8(0x180B), 0u);
  EXPECT_EQ(machine.PmIo().TimerReads(), 4u);
  // A dword write ending on the timer keeps its other bytes; the count is untouched.
  hw->IoWrite32(0x1806, 0xAABBCCDD);
  EXPECT_EQ(hw->IoRead16(0x1806), 0xCCDDu);
  EXPECT_EQ(hw->IoRead32(0x1808), 0x369E99u);
}

TEST_F(MachineTest, FirmwareDelayEndsOnVirtualTime) {
  // The support library's ten-second PM-timer delay, through the hardware table.
  machine.PmIo().SetQuantum(20'000);
  uint64_t start = clock.Nanoseconds();
  MicroSecondDelay(10'000'000);
  uint64_t elapsed = clock.Nanoseconds() - start;
  EXPECT_GE(elapsed, 10'000'000'000u);
  // Nine chunks (one short, eight of 2^22 ticks), each ending at most two reads past its target.
  EXPECT_LT(elapsed, 10'000'000'000u + 9 * 2 * 20'000u + 20'000u);
  EXPECT_GT(machine.CurrentCpu().pauseCount, 0u);
}

TEST_F(MachineTest, TscIsDerivedFromTheClock) {
  clock.Advance(1'000'000);  // 1 ms at 2 GHz
  EXPECT_EQ(hw->ReadTsc(), 2'000'000u);
  EXPECT_GT(hw->ReadTsc(), 2'000'000u);  // each read moves time on
}

TEST_F(MachineTest, PostCodesAreLoggedAndTraced) {
  hw->IoWrite16(0x80, 0x7600);
  hw->IoWrite8(0x80, 0x5A);
  ASSERT_EQ(machine.PostCodes().Log().size(), 2u);
  EXPECT_EQ(machine.PostCodes().Log()[0].value, 0x7600u);
  EXPECT_EQ(machine.PostCodes().Log()[0].width, 2u);
  EXPECT_EQ(trace.Of("post"), (std::vector<std::string>{"0x7600", "0x5A"}));
}

TEST_F(MachineTest, CmosBanksAreSeparateAndTheNmiBitIsNotPartOfTheIndex) {
  hw->IoWrite8(0x72, 3);
  hw->IoWrite8(0x73, 1);
  hw->IoWrite8(0x70, 0x80 | 3);  // NMI masked, standard index 3
  hw->IoWrite8(0x71, 0x42);
  EXPECT_EQ(machine.GetCmos().Extended(3), 1);
  EXPECT_EQ(machine.GetCmos().Standard(3), 0x42);
  hw->IoWrite8(0x72, 3);
  EXPECT_EQ(hw->IoRead8(0x73), 1);
  hw->IoWrite8(0x70, 3);
  EXPECT_EQ(hw->IoRead8(0x71), 0x42);
}

// The real-time clock counts on the virtual clock from 2026-01-01 00:00:00 (a Thursday), stops
// while SET holds it, takes the time firmware writes, and keeps C, D and UIP read-only.
TEST_F(MachineTest, TheRealTimeClockRunsOnVirtualTimeAndIsSetAsHardwareIs) {
  auto reg = [&](uint8_t index) {
    hw->IoWrite8(0x70, index);
    return hw->IoRead8(0x71);
  };
  auto set = [&](uint8_t index, uint8_t value) {
    hw->IoWrite8(0x70, index);
    hw->IoWrite8(0x71, value);
  };
  struct Step {
    const char* what;
    uint64_t advanceNs;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    std::vector<std::pair<uint8_t, uint8_t>> reads;  // register, value
  } steps[] = {
      {"at virtual time 0", 0, {}, {{0x00, 0x00}, {0x09, 0x26}, {0x32, 0x20}, {0x08, 0x01}, {0x07, 0x01}, {0x06, 5}}},
      {"61.5 s later, BCD", 61'500'000'000ULL, {}, {{0x00, 0x01}, {0x02, 0x01}, {0x04, 0x00}}},
      {"held by SET and set to 2028-02-28 23:59:59", 0,
       {{0x0B, 0x82}, {0x04, 0x23}, {0x02, 0x59}, {0x00, 0x59}, {0x07, 0x28}, {0x08, 0x02}, {0x09, 0x28}},
       {{0x00, 0x59}, {0x07, 0x28}, {0x09, 0x28}}},
      {"stands still while SET holds it, then released", 5'000'000'000ULL, {{0x0B, 0x02}}, {{0x00, 0x59}, {0x02, 0x59}}},
      {"runs on once released, into the leap day", 1'000'000'000ULL, {},
       {{0x00, 0x00}, {0x04, 0x00}, {0x07, 0x29}, {0x08, 0x02}, {0x06, 3}}},
      {"binary 12-hour mode: midnight is 12 AM", 0, {{0x0B, 0x04}}, {{0x04, 12}, {0x07, 29}}},
      {"1 PM in binary 12-hour mode", 13ULL * 3600 * 1'000'000'000ULL, {}, {{0x04, 0x80 | 1}}},
      {"C, D and UIP are read-only", 0, {{0x0C, 0xFF}, {0x0D, 0x00}, {0x0A, 0xA6}}, {{0x0C, 0x00}, {0x0D, 0x80}, {0x0A, 0x26}}},
  };
  for (const auto& s : steps) {
    clock.Advance(s.advanceNs);
    for (const auto& [index, value] : s.writes) set(index, value);
    for (const auto& [index, value] : s.reads) EXPECT_EQ(reg(index), value) << s.what << ", register 0x" << std::hex << int(index);
  }
  EXPECT_EQ(machine.GetCmos().Time().year, 2028);
  EXPECT_EQ(machine.GetCmos().Time().hour, 13);
}

TEST_F(MachineTest, UnclaimedAccessesReadAllOnesAndOverlappingClaimsAreRefused) {
  EXPECT_EQ(hw->IoRead8(0x1234), 0xFF);
  EXPECT_EQ(hw->IoRead32(0x1234), 0xFFFFFFFFu);
  EXPECT_EQ(hw->MmioRead64(0x12345678), ~0ULL);
  EXPECT_EQ(machine.UnclaimedAccesses(), 3u);
  auto dev = std::make_shared<RegisterFile>(0x100);
  EXPECT_THROW(machine.Mmio().Map(Machine::PMC_BASE + 0x8000, 0x100, dev, "clash"), std::invalid_argument);
  EXPECT_THROW(machine.Mmio().Map(Machine::PMC_BASE - 0x10, 0x20, dev, "clash"), std::invalid_argument);
  EXPECT_NO_THROW(machine.Mmio().Map(Machine::PMC_BASE - 0x100, 0x100, dev, "adjacent"));
}

TEST_F(MachineTest, PmBlockAccessesRunningPastItsLastPortDoNotWrapToItsStart) {
  machine.PmIo().Byte(0) = 0x11;  // PM1 status at the block's start
  hw->IoWrite32(0x187E, 0xAABBCCDD);
  EXPECT_EQ(machine.PmIo().Byte(0), 0x11);
  EXPECT_EQ(machine.PmIo().Byte(1), 0x00);
  EXPECT_EQ(hw->IoRead32(0x187E), 0xFFFFCCDDu);  // the two ports past the block read as unclaimed
}

// PM1 status: write-1-to-clear, and TMR_STS follows bit 23 of the timer (every 2^23 ticks,
// about 2.34 s), whether or not anyone reads the timer meanwhile.
TEST_F(MachineTest, Pm1StatusBitsAreWriteOneToClearAndTmrStsFollowsTheTimer) {
  PmIoBlock& pm = machine.PmIo();
  pm.SetQuantum(0);
  const uint64_t toggle = (1ULL << 23) * 1'000'000'000ULL / PmIoBlock::TIMER_HZ + 1;  // ns to the first toggle
  pm.Byte(1) = 0x01;  // PWRBTN_STS (bit 8), set by a button press
  pm.Byte(0) = 0x10;  // BM_STS (bit 4)
  struct Step {
    const char* what;
    uint64_t advanceNs;
    int width;           // 0: no write
    uint32_t write;
    uint16_t expected;   // PM1 status read back
  } steps[] = {
      {"events set, timer not yet at bit 23", 0, 0, 0, 0x0110},
      {"writing 0 changes nothing", 0, 2, 0x0000, 0x0110},
      {"writing 1 to BM_STS clears it alone", 0, 2, 0x0010, 0x0100},
      {"bit 23 of the timer set", toggle, 0, 0, 0x0101},
      {"a byte write clears TMR_STS", 0, 1, 0x01, 0x0100},
      {"no further change, still clear", toggle / 2, 0, 0, 0x0100},
      {"bit 23 cleared again: set", toggle, 0, 0, 0x0101},
      {"a dword write clears status, the enable half is plain storage", 0, 4, 0x01FF0101, 0x0000},
  };
  for (const auto& s : steps) {
    clock.Advance(s.advanceNs);
    if (s.width == 1) hw->IoWrite8(0x1800, static_cast<UINT8>(s.write));
    if (s.width == 2) hw->IoWrite16(0x1800, static_cast<UINT16>(s.write));
    if (s.width == 4) hw->IoWrite32(0x1800, s.write);
    EXPECT_EQ(hw->IoRead16(0x1800), s.expected) << s.what;
  }
  EXPECT_EQ(hw->IoRead16(0x1802), 0x01FFu);
  EXPECT_EQ(pm.TimerReads(), 0u);  // status reads are not timer reads
}

TEST_F(MachineTest, MsrWritesStayOnTheirCpu) {
  machine.SetCurrentCpu(1);
  hw->WriteMsr(msr::IA32_MTRR_DEF_TYPE, 0xC06);
  hw->WriteMsr(msr::IA32_MTRR_PHYSBASE0 + 1, 0x7F'F000'0800ULL);
  EXPECT_EQ(hw->ReadMsr(msr::IA32_MTRR_DEF_TYPE), 0xC06u);
  for (size_t cpu : {0u, 2u, 3u}) {
    machine.SetCurrentCpu(cpu);
    EXPECT_EQ(hw->ReadMsr(msr::IA32_MTRR_DEF_TYPE), 0u) << "CPU " << cpu;
    EXPECT_EQ(hw->ReadMsr(msr::IA32_MTRR_PHYSBASE0 + 1), 0u) << "CPU " << cpu;
  }
  EXPECT_TRUE(trace.Of("fault").empty());
}

TEST_F(MachineTest, MtrrSetAndMsrFaults) {
  uint64_t cap = hw->ReadMsr(msr::IA32_MTRRCAP);
  EXPECT_EQ(cap & 0xFF, 10u);
  EXPECT_NE(cap & msr::MTRRCAP_FIX, 0u);
  for (uint32_t m : msr::FIXED_MTRRS) {
    hw->WriteMsr(m, 0x0606060606060606ULL);
    EXPECT_EQ(hw->ReadMsr(m), 0x0606060606060606ULL);
  }
  hw->WriteMsr(msr::IA32_MTRRCAP, 0);          // read-only
  hw->WriteMsr(msr::IA32_MTRR_PHYSBASE0 + 20, 1);  // beyond the ten variable pairs
  EXPECT_EQ(hw->ReadMsr(0xDEAD), 0u);
  EXPECT_EQ(hw->ReadMsr(msr::IA32_MTRRCAP), cap);
  auto faults = trace.Of("fault");
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_NE(faults[0].find("read-only"), std::string::npos);
  EXPECT_NE(faults[1].find("0x214"), std::string::npos);
  EXPECT_NE(faults[2].find("rdmsr 0xDEAD"), std::string::npos);
}

TEST_F(MachineTest, MtrrAndPatWritesWithReservedBitsOrTypesFaultAndAreNotApplied) {
  // The machine has 39 physical address bits.
  struct Case {
    uint32_t msr;
    uint64_t value;
    bool accepted;
  } cases[] = {
      {msr::IA32_MTRR_DEF_TYPE, 0xC06, true},
      {msr::IA32_MTRR_DEF_TYPE, 0xC02, false},         // type 2 is reserved
      {msr::IA32_MTRR_DEF_TYPE, 0x1006, false},        // bit 12 is reserved
      {msr::IA32_MTRR_DEF_TYPE, 0x306, false},         // bits 8-9 are reserved
      {0x250, 0x0606060606060606ULL, true},
      {0x26F, 0x0006060606060606ULL, true},
      {0x258, 0x0607060606060606ULL, false},           // one byte holds type 7
      {0x200, 0x7F'FFFF'F006ULL, true},                // base at the top of 39 bits, WB
      {0x200, 0x80'0000'0006ULL, false},               // base bit 39 is beyond the address width
      {0x200, 0x0000'1106ULL, false},                  // bit 8 is reserved
      {0x202, 0x0000'1003ULL, false},                  // type 3 is reserved
      {0x201, 0x7F'FFFF'F800ULL, true},                // mask and valid
      {0x201, 0x7F'FFFF'F801ULL, false},               // bits 0-10 are reserved
      {0x213, 0xFF'FFFF'F800ULL, false},               // mask bit 39 (the last pair)
      {msr::IA32_PAT, 0x0007040600070406ULL, true},
      {msr::IA32_PAT, 0x0007040600070403ULL, false},   // PAT type 3 is reserved
      {msr::IA32_PAT, 0x0008040600070406ULL, false},
  };
  for (const auto& c : cases) {
    uint64_t before = hw->ReadMsr(c.msr);
    size_t faults = trace.Of("fault").size();
    hw->WriteMsr(c.msr, c.value);
    EXPECT_EQ(hw->ReadMsr(c.msr), c.accepted ? c.value : before) << std::hex << c.msr << " = " << c.value;
    EXPECT_EQ(trace.Of("fault").size(), faults + (c.accepted ? 0 : 1)) << std::hex << c.msr << " = " << c.value;
  }
}

TEST_F(MachineTest, Cr0WritesA64BitProcessorRefusesFaultAndChangeNothing) {
  const uint64_t initial = hw->ReadCr0();
  struct Case {
    uint64_t value;
    bool accepted;
  } cases[] = {
      {initial | (3u << 29), true},             // CD and NW: caches off, as before an MTRR update
      {initial, true},
      {initial | (1u << 29), false},            // NW without CD
      {initial & ~(1ULL << 31), false},         // paging off in 64-bit mode
      {initial & ~1ULL, false},                 // protection off
      {initial | (1ULL << 32), false},          // a bit of 63:32
  };
  for (const auto& c : cases) {
    uint64_t before = hw->ReadCr0();
    size_t faults = trace.Of("fault").size();
    hw->WriteCr0(c.value);
    EXPECT_EQ(hw->ReadCr0(), c.accepted ? c.value : before) << std::hex << c.value;
    EXPECT_EQ(trace.Of("fault").size(), faults + (c.accepted ? 0 : 1)) << std::hex << c.value;
  }
  hw->WriteCr0(initial & ~(1ULL << 4));  // ET is hardwired to 1
  EXPECT_EQ(hw->ReadCr0(), initial);
}

// A control-register write the processor refuses faults (traced) and changes nothing; CR0's
// reserved bits read back 0. The processor is in long mode with PAE, PGE, OSFXSR and OSXMMEXCPT
// set, reports no leaf 7 features, PCID, VMX or x2APIC, and has 39 physical address bits.
TEST_F(MachineTest, ControlRegisterWritesAProcessorRefusesFault) {
  const uint64_t cr0 = hw->ReadCr0(), cr4 = hw->ReadCr4();
  struct Case {
    const char* what;
    int reg;  // 0, 3, 4
    uint64_t value;
    bool accepted;
    uint64_t reads;  // what the register then reads, when accepted
  } cases[] = {
      {"CR0 reserved bits dropped", 0, cr0 | (1u << 6) | (1u << 17) | (1u << 28), true, cr0},
      {"CR0 alignment mask", 0, cr0 | (1u << 18), true, cr0 | (1u << 18)},
      {"CR3 below the address width", 3, 0x7F'FFFF'F018ULL, true, 0x7F'FFFF'F018ULL},
      {"CR3 low flag bits", 3, 0x2000 | 0xFFF, true, 0x2000 | 0xFFF},
      {"CR3 bit 39", 3, 1ULL << 39, false, 0},
      {"CR3 bit 63 without PCIDE", 3, (1ULL << 63) | 0x3000, false, 0},
      {"CR4 unchanged", 4, cr4, true, cr4},
      {"CR4 with DE, a feature CPUID does not report", 4, cr4 | (1u << 3), false, 0},
      {"CR4 with TSD and PCE", 4, cr4 | (1u << 2) | (1u << 8), true, cr4 | (1u << 2) | (1u << 8)},
      {"CR4 PAE cleared in long mode", 4, cr4 & ~(1ULL << 5), false, 0},
      {"CR4 LA57 set", 4, cr4 | (1u << 12), false, 0},
      {"CR4 VMXE", 4, cr4 | (1u << 13), false, 0},
      {"CR4 reserved bit 15", 4, cr4 | (1u << 15), false, 0},
      {"CR4 SMEP (leaf 7)", 4, cr4 | (1u << 20), false, 0},
      {"CR4 PCIDE", 4, cr4 | (1u << 17), false, 0},
      {"CR4 bit 40", 4, cr4 | (1ULL << 40), false, 0},
  };
  for (const auto& c : cases) {
    auto read = [&] { return c.reg == 0 ? hw->ReadCr0() : c.reg == 3 ? hw->ReadCr3() : hw->ReadCr4(); };
    const uint64_t before = read();
    const size_t faults = trace.Of("fault").size();
    if (c.reg == 0) hw->WriteCr0(c.value);
    if (c.reg == 3) hw->WriteCr3(c.value);
    if (c.reg == 4) hw->WriteCr4(c.value);
    EXPECT_EQ(read(), c.accepted ? c.reads : before) << c.what;
    EXPECT_EQ(trace.Of("fault").size(), faults + (c.accepted ? 0 : 1)) << c.what;
  }
  EXPECT_EQ(machine.CurrentCpu().cr3Writes, 2u);
}

// The architectural MSRs drivers read: the TSC (per processor, settable), EFER in long mode,
// MISC_ENABLE with its read-only bits, and APIC_BASE with only what CPUID reports writable.
TEST_F(MachineTest, ArchitecturalMsrsAreThereAndRefuseWhatTheProcessorWould) {
  EXPECT_EQ(hw->ReadMsr(msr::IA32_EFER), msr::EFER_LME | msr::EFER_LMA | msr::EFER_NXE);
  const uint64_t misc = hw->ReadMsr(msr::IA32_MISC_ENABLE);
  EXPECT_EQ(misc & (1u << 7), 1u << 7);  // performance monitoring available
  const uint64_t apic = hw->ReadMsr(msr::IA32_APIC_BASE);
  struct Case {
    const char* what;
    uint32_t msr;
    uint64_t value;
    bool accepted;
    uint64_t reads;
  } cases[] = {
      {"EFER SCE on", msr::IA32_EFER, 0xD01, true, 0xD01},
      {"EFER LMA cleared: the processor's, kept", msr::IA32_EFER, 0x901, true, 0xD01},
      {"EFER LME cleared with paging on", msr::IA32_EFER, 0x401, false, 0},
      {"EFER reserved bit 1", msr::IA32_EFER, 0xD03, false, 0},
      {"EFER SVME, not an Intel feature", msr::IA32_EFER, 0x1D01, false, 0},
      {"MISC_ENABLE fast strings off", msr::IA32_MISC_ENABLE, misc & ~1ULL, true, misc & ~1ULL},
      {"MISC_ENABLE read-only bit 7 cleared: kept", msr::IA32_MISC_ENABLE, misc & ~0x81ULL, true, misc & ~1ULL},
      {"MISC_ENABLE xTPR disable", msr::IA32_MISC_ENABLE, misc | (1u << 23), true, misc | (1u << 23)},
      {"MISC_ENABLE MONITOR, which CPUID does not report", msr::IA32_MISC_ENABLE, misc | (1u << 18), false, 0},
      {"MISC_ENABLE reserved bit 1", msr::IA32_MISC_ENABLE, misc | 2, false, 0},
      {"APIC_BASE moved", msr::IA32_APIC_BASE, (apic & 0xFFF) | 0xFED00000, true, (apic & 0xFFF) | 0xFED00000},
      {"APIC_BASE BSP flag cleared: kept", msr::IA32_APIC_BASE, 0xFEE00000 | msr::APIC_BASE_EN, true, apic},
      {"APIC_BASE x2APIC mode CPUID does not report", msr::IA32_APIC_BASE, apic | msr::APIC_BASE_EXTD, false, 0},
      {"APIC_BASE reserved bit 0", msr::IA32_APIC_BASE, apic | 1, false, 0},
      {"APIC_BASE address bit 39", msr::IA32_APIC_BASE, apic | (1ULL << 39), false, 0},
  };
  for (const auto& c : cases) {
    const uint64_t before = hw->ReadMsr(c.msr);
    const size_t faults = trace.Of("fault").size();
    hw->WriteMsr(c.msr, c.value);
    EXPECT_EQ(hw->ReadMsr(c.msr), c.accepted ? c.reads : before) << c.what;
    EXPECT_EQ(trace.Of("fault").size(), faults + (c.accepted ? 0 : 1)) << c.what;
  }
  // The TSC MSR is the TSC; writing it moves this processor's count only.
  clock.Advance(1'000'000);
  const uint64_t tsc = hw->ReadMsr(msr::IA32_TSC);
  EXPECT_GE(tsc, 2'000'000u);
  EXPECT_LT(hw->ReadTsc() - tsc, 1'000u);
  hw->WriteMsr(msr::IA32_TSC, 1ULL << 40);
  EXPECT_GE(hw->ReadTsc(), 1ULL << 40);
  EXPECT_LT(hw->ReadTsc(), (1ULL << 40) + 1'000u);
  machine.SetCurrentCpu(1);
  EXPECT_LT(hw->ReadTsc(), 1ULL << 32);
  EXPECT_EQ(hw->ReadMsr(msr::IA32_APIC_BASE) & msr::APIC_BASE_BSP, 0u);
}

// CPUID above the highest basic or extended leaf answers with the highest basic leaf's data, as
// the processor does; a leaf in range it does not define reads zero.
TEST_F(MachineTest, CpuidOutOfRangeAnswersWithTheHighestBasicLeaf) {
  auto cpuid = [&](uint32_t leaf) {
    CpuidResult r;
    hw->Cpuid(leaf, 0, &r.eax, &r.ebx, &r.ecx, &r.edx);
    return std::vector<uint32_t>{r.eax, r.ebx, r.ecx, r.edx};
  };
  UINT32 maxBasic, maxExtended;
  hw->Cpuid(0, 0, &maxBasic, nullptr, nullptr, nullptr);
  hw->Cpuid(0x80000000, 0, &maxExtended, nullptr, nullptr, nullptr);
  const auto highest = cpuid(maxBasic);
  EXPECT_NE(highest, (std::vector<uint32_t>{0, 0, 0, 0}));
  for (uint32_t leaf : {maxBasic + 1, 7u, 0x16u, 0x40000000u, 0x7FFFFFFFu, maxExtended + 1, 0xFFFFFFFFu})
    EXPECT_EQ(cpuid(leaf), highest) << std::hex << leaf;
  EXPECT_EQ(cpuid(0x80000002), (std::vector<uint32_t>{0, 0, 0, 0}));  // in range, not defined here
  EXPECT_EQ(cpuid(0x80000008)[0] & 0xFF, 39u);
}

TEST(MachineConfigTest, ConfigurationsNoProcessorHasAreRefused) {
  Clock clock;
  Trace trace{clock};
  for (MachineConfig bad : {MachineConfig{.cpuCount = 0}, MachineConfig{.variableMtrrs = 41},
                            MachineConfig{.physicalAddressBits = 31}, MachineConfig{.physicalAddressBits = 53}})
    EXPECT_THROW(Machine(clock, trace, bad), std::invalid_argument);
  Machine widest{clock, trace, MachineConfig{.variableMtrrs = 40, .physicalAddressBits = 52}};
  EXPECT_EQ(widest.ReadMsr(0x24F), 0u);
  EXPECT_EQ(widest.ReadMsr(0x250), 0u);
  EXPECT_TRUE(trace.Of("fault").empty());
}

TEST_F(MachineTest, CpuidAndControlStatePerCpu) {
  UINT32 a, b, c, d;
  machine.SetCurrentCpu(2);
  hw->Cpuid(1, 0, &a, &b, &c, &d);
  EXPECT_EQ(b >> 24, 2u);  // initial APIC ID
  EXPECT_NE(d & (1u << 12), 0u);  // MTRRs present
  hw->Cpuid(0x80000008, 0, &a, nullptr, nullptr, nullptr);
  EXPECT_EQ(a & 0xFF, 39u);
  hw->Cpuid(0x80000000, 0, &a, nullptr, nullptr, nullptr);
  EXPECT_GE(a, 0x80000008u);
  EXPECT_EQ(machine.ReadMsr(msr::IA32_APIC_BASE) & (1u << 8), 0u);  // an AP

  hw->WriteCr0(hw->ReadCr0() | (1u << 30));
  hw->Wbinvd();
  hw->DisableInterrupts();
  EXPECT_EQ(hw->ReadFlags() & 0x200, 0u);
  machine.SetCurrentCpu(0);
  EXPECT_EQ(hw->ReadCr0() & (1u << 30), 0u);
  EXPECT_NE(hw->ReadFlags() & 0x200, 0u);
  EXPECT_EQ(machine.Cpus()[2].wbinvdCount, 1u);
  EXPECT_EQ(machine.Cpus()[0].wbinvdCount, 0u);
  EXPECT_THROW(machine.SetCurrentCpu(4), std::out_of_range);
}

TEST_F(MachineTest, RegisterFilesHostBehaviourModels) {
  struct Mailbox : RegisterBehaviour {
    // A write of the run bit at 0x10 completes at once: the bit clears and 0x14 gets a result.
    bool Write(RegisterFile& f, uint64_t offset, unsigned, uint64_t value) override {
      if (offset != 0x10) return false;
      f.Set32(0x10, static_cast<uint32_t>(value & ~0x80000000u));
      f.Set32(0x14, 0xC0DE);
      return true;
    }
  };
  machine.Pmc().AddBehaviour(std::make_shared<Mailbox>());
  hw->MmioWrite32(Machine::PMC_BASE + 0x10, 0x80000007);
  EXPECT_EQ(hw->MmioRead32(Machine::PMC_BASE + 0x10), 7u);
  EXPECT_EQ(hw->MmioRead32(Machine::PMC_BASE + 0x14), 0xC0DEu);
  hw->MmioWrite64(Machine::PMC_BASE + 0x20, 0x1122334455667788ULL);
  EXPECT_EQ(hw->MmioRead16(Machine::PMC_BASE + 0x22), 0x5566u);
  // The sideband space reads all ones where no register was set.
  EXPECT_EQ(hw->MmioRead32(Machine::SIDEBAND_BASE + (0x81 << 16) + 0x3E00), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

jmp_buf gStopJump;
std::string gStopReason;
void StopByJump(void*, const char* reason) {
  gStopReason = reason;
  longjmp(gStopJump, 1);
}

TEST(MachineStopTest, DeadLoopsAndMaskedHaltsReachTheStopHandler) {
  Clock clock;
  Trace trace{clock};
  Machine machine{clock, trace, MachineConfig{.deadLoopPauses = 1000}};
  const HW_ACCESS_TABLE* hw = machine.Table();
  machine.SetStopHandler(StopByJump, nullptr);
  // A wait loop that reads the timer between pauses is not a dead loop.
  for (int i = 0; i < 5000; ++i) {
    hw->IoRead32(0x1808);
    hw->Pause();
  }
  EXPECT_TRUE(trace.Of("stop").empty());
  if (setjmp(gStopJump) == 0) {
    for (;;) hw->Pause();
  }
  EXPECT_NE(gStopReason.find("dead loop"), std::string::npos);
  hw->Halt();  // interrupts on: returns
  hw->DisableInterrupts();
  if (setjmp(gStopJump) == 0) {
    hw->Halt();
    ADD_FAILURE() << "a masked HLT returned";
  }
  EXPECT_NE(gStopReason.find("interrupts masked"), std::string::npos);
  EXPECT_EQ(trace.Of("stop").size(), 2u);
}

}  // namespace
}  // namespace sim
