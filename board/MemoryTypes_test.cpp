/*
 * Checks the board's final memory types by loading MTRR layouts into a simulated machine, running
 * the board code and asking which type chosen addresses end up with. The fixture's helpers set
 * MSRs, PCI registers and HOBs, and this has to happen before the code under test reads them. Some
 * tests signal Ready to Boot and so take the path through the notification; others call
 * BuildBootMtrrImage, ApplyBootRanges or UncacheFlashAndAperture directly and look at the boot
 * processor alone. Build replaces the machine together with everything set on it, so the helpers
 * run again after each Build.
 */
#include "board/MemoryTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "board/BoardParts.h"
#include "sim/machine/Machine.h"
#include "sim/platform/PlatformFixture.h"
#include "sim/services/MpServices.h"
#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"

namespace {

constexpr uint64_t MiB = 1ULL << 20, GiB = 1ULL << 30;

struct Mtrr {
  uint64_t base, length;
  uint32_t type;
};

// The board as the earlier boot phase leaves it: four processors with the same MTRRs, the host
// bridge's TOUUD, optionally the integrated graphics device with its aperture BAR.
class BootMemoryTypesTest : public sim::PlatformTest {
 protected:
  // vcnt is the number of variable MTRRs per processor; tests lower it to make the layout run out
  // of slots. The old machine goes before the new one is made, hardware access is then bound to
  // the new one, and mp_ is remade last because it keeps a pointer to the machine.
  void Build(unsigned vcnt = 10) {
    sim::MachineConfig config;
    config.variableMtrrs = vcnt;
    machine_.reset();
    machine_ = std::make_unique<sim::Machine>(platform().clock(), platform().trace(), config);
    HwBind(machine_->Table());
    machine_->Pcie(0).Add(0, 0, sim::MakeEndpoint("host bridge", 0x8086, 0x4660, 0x060000));
    mp_ = std::make_unique<sim::MpServices>(machine_.get());
  }
  void SetUp() override { Build(); }
  // Hardware access returns to the native implementation, so that it is not left bound to a
  // machine the fixture is about to destroy.
  void TearDown() override { HwBind(&gNativeHwAccess); }

  sim::Machine& machine() { return *machine_; }
  // Bits 12 to 38, 0x7FFFFFF000: the page-aligned part of a 39-bit physical address, as MTRR bases
  // and masks hold it.
  uint64_t AddressMask() const { return ((1ULL << 39) - 1) & ~0xFFFULL; }

  // Gives every processor the same MTRRs. Slots past the end of `mtrrs` are cleared, and entries
  // beyond the processor's slot count are not loaded. `fixed` packs eight one-byte types, 0x06
  // being write-back.
  void Firmware(uint64_t defaultType, const std::vector<Mtrr>& mtrrs, uint64_t fixed = 0x0606060606060606ULL) {
    for (sim::Cpu& cpu : machine().Cpus()) {
      // Bits 10 and 11 enable the fixed ranges and the MTRRs as a whole; the low byte is the
      // default type.
      cpu.msrs[0x2FF] = defaultType | 0xC00;
      for (uint32_t m : sim::msr::FIXED_MTRRS) cpu.msrs[m] = fixed;
      for (unsigned i = 0; i < cpu.VariableMtrrCount(); ++i) {
        cpu.msrs[0x200 + 2 * i] = i < mtrrs.size() ? mtrrs[i].base | mtrrs[i].type : 0;
        // The mask form needs a power-of-two length and a base aligned to it. For 2 GiB it gives
        // 0x7F80000000, and 0x800 marks the slot valid.
        cpu.msrs[0x201 + 2 * i] = i < mtrrs.size() ? (~(mtrrs[i].length - 1) & AddressMask()) | 0x800 : 0;
      }
    }
  }
  void Touud(uint64_t touud) {
    sim::PciFunction* hb = machine().Pcie(0).Find(0, 0, 0);
    hb->Set(0xA8, 4, static_cast<uint32_t>(touud) | 0x1);  // the lock bit is not part of the address
    hb->Set(0xAC, 4, static_cast<uint32_t>(touud >> 32));
  }
  // Places the device at bus 0, device 2, function 0. Its aperture BAR is 64 bits wide: the low
  // half at 0x18 carries the flags 0xC (64-bit, prefetchable), the high half follows at 0x1C.
  void Graphics(uint64_t aperture) {
    auto gfx = sim::MakeEndpoint("integrated graphics", 0x8086, 0x4680, 0x030000);
    gfx->Set(0x18, 4, static_cast<uint32_t>(aperture) | 0xC);
    gfx->Set(0x1C, 4, static_cast<uint32_t>(aperture >> 32));
    machine().Pcie(0).Add(2, 0, std::move(gfx));
  }
  void InstallMp() { ASSERT_NE(platform().InstallProtocol(EFI_MP_SERVICES_PROTOCOL_GUID, mp_->Protocol()), nullptr); }

  // The notification as the board's entry routine arms it, signalled as the core does.
  void ReadyToBoot() {
    EFI_EVENT event = nullptr;
    ASSERT_EQ(CreateReadyToBootEvent(MemoryTypesReadyToBoot, &event), EFI_SUCCESS);
    platform().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  }

  // Evaluates the MTRRs of the chosen processor, then goes back to processor 0, on which the code
  // under test is run.
  uint32_t TypeAt(uint64_t address, size_t cpu = 0) {
    machine().SetCurrentCpu(cpu);
    uint32_t t = EffectiveTypeAt(address);
    machine().SetCurrentCpu(0);
    return t;
  }
  // The values of the variable, default-type and fixed MTRRs, for comparing processors with each
  // other or one processor before and after a run. Other MSRs are left out because they may differ
  // without concern here.
  std::vector<uint64_t> MtrrMsrs(const sim::Cpu& cpu) const {
    std::vector<uint64_t> v;
    for (const auto& [index, value] : cpu.msrs)
      if ((index >= 0x200 && index < 0x200 + 2 * cpu.VariableMtrrCount()) || index == 0x2FF || (index >= 0x250 && index <= 0x26F))
        v.push_back(value);
    return v;
  }
  void ExpectNoFaults() {
    for (const auto& e : platform().trace().Events()) EXPECT_NE(e.kind, "fault") << e.text;
  }

  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::MpServices> mp_;
};

TEST_F(BootMemoryTypesTest, EveryProcessorEndsWithWriteBackDefaultTheFlashUncachedAndTheSameMtrrs) {
  InstallMp();
  Firmware(MTRR_UC, {{0, 2 * GiB, MTRR_WB}, {0xFF000000, 16 * MiB, MTRR_WP}});
  Touud(2 * GiB);
  // Taken before ReadyToBoot creates its event: an unchanged count afterwards means the
  // notification closed it, one more means it is still open.
  const size_t eventsBefore = platform().OpenEvents();
  ReadyToBoot();
  EXPECT_EQ(platform().OpenEvents(), eventsBefore) << "the event is closed after the run";
  // The default has changed from UC to write-back, so the hole between 2 GiB and the flash has to
  // be kept uncached by variable MTRRs; the check at 3 GiB covers it.
  EXPECT_EQ(machine().Cpus()[0].msrs[0x2FF], MTRR_WB | 0xC00u);
  for (size_t cpu = 0; cpu < 4; ++cpu) {
    EXPECT_EQ(TypeAt(0xFF000000, cpu), MTRR_UC) << cpu;
    EXPECT_EQ(TypeAt(0xFFFFF000, cpu), MTRR_UC) << cpu;
    EXPECT_EQ(TypeAt(1 * GiB, cpu), MTRR_WB) << cpu;
    EXPECT_EQ(TypeAt(3 * GiB, cpu), MTRR_UC) << cpu;
    EXPECT_EQ(TypeAt(8 * GiB, cpu), MTRR_UC) << cpu << ": no DRAM beyond TOUUD";
    EXPECT_EQ(TypeAt(0x50000, cpu), MTRR_WB) << cpu << ": the fixed ranges as read";
    EXPECT_EQ(MtrrMsrs(machine().Cpus()[cpu]), MtrrMsrs(machine().Cpus()[0])) << cpu;
  }
  // Four processors less the boot processor, which programs itself.
  EXPECT_EQ(mp_->ProceduresRun(), 3u);
  ExpectNoFaults();
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

TEST_F(BootMemoryTypesTest, TheWriteCombiningApertureBecomesUncachedOnlyWhenTheGraphicsDeviceIsThere) {
  struct Case {
    const char* what;
    bool device;
    uint32_t expected;
  } cases[] = {{"graphics present", true, MTRR_UC}, {"no graphics device (vendor ID 0xFFFF)", false, MTRR_WC}};
  for (const Case& c : cases) {
    // A new machine for each case, so that the graphics device of the first case is absent in the
    // second.
    Build();
    if (c.device) Graphics(0x4000000000);
    Firmware(MTRR_UC, {{0, 2 * GiB, MTRR_WB}, {0x4000000000, 256 * MiB, MTRR_WC}});
    Touud(2 * GiB);
    ReadyToBoot();
    EXPECT_EQ(TypeAt(0x4000000000), c.expected) << c.what;
    EXPECT_EQ(TypeAt(0x4000000000 + 255 * MiB), c.expected) << c.what;
    // The first byte past the 256 MiB aperture keeps the firmware's default, which shows that the
    // fix-up does not spill over.
    EXPECT_EQ(TypeAt(0x4000000000 + 256 * MiB), MTRR_UC) << c.what;
  }
}

// The write-back span above the last write-back range: its end is the power of two not below
// TOUUD, halved while the MTRRs do not suffice. With UC as the default, DRAM [0, 2 GiB) WB and a
// WC range [2 GiB, 4 GiB) (which nothing may lie under), [4, 32) GiB takes 2 + 3 MTRRs, [4, 16)
// 2 + 2, [4, 8) 2 + 1.
TEST_F(BootMemoryTypesTest, TheSpanAboveTheLastWriteBackRangeHalvesUntilItFits) {
  struct Case {
    unsigned vcnt;
    // The first address above the span. With two MTRRs both go to the typed ranges, so no span is
    // left and this is 4 GiB, where the span would have begun.
    uint64_t writeBackEnd;
  } cases[] = {{5, 32 * GiB}, {4, 16 * GiB}, {3, 8 * GiB}, {2, 4 * GiB}};
  for (const Case& c : cases) {
    Build(c.vcnt);
    // The layout is passed in directly, so only ApplyBootRanges is exercised. It covers the whole
    // 39-bit space, with MTRR_NONE standing for the part no firmware MTRR reached.
    const TypeRange list[] = {
        {0, 2 * GiB, MTRR_WB}, {2 * GiB, 2 * GiB, MTRR_WC}, {4 * GiB, (1ULL << 39) - 4 * GiB, MTRR_NONE}};
    MtrrImage n{};
    n.DefaultType = MTRR_UC;
    ASSERT_EQ(ApplyBootRanges(&n, 18 * GiB, list, 3, MTRR_UC), EFI_SUCCESS) << c.vcnt;
    ApplyMtrrImage(&n);
    EXPECT_EQ(TypeAt(GiB), MTRR_WB) << c.vcnt;
    EXPECT_EQ(TypeAt(3 * GiB), MTRR_WC) << c.vcnt;
    // Skipped when no span was laid: the page below 4 GiB then belongs to the write-combining
    // range.
    if (c.writeBackEnd > 4 * GiB) EXPECT_EQ(TypeAt(c.writeBackEnd - 4096), MTRR_WB) << c.vcnt;
    EXPECT_EQ(TypeAt(c.writeBackEnd), MTRR_UC) << c.vcnt;
  }
  // TOUUD at or below the last write-back range's end adds nothing.
  Build(10);
  const TypeRange list[] = {{0, 8 * GiB, MTRR_WB}, {8 * GiB, (1ULL << 39) - 8 * GiB, MTRR_NONE}};
  MtrrImage n{};
  n.DefaultType = MTRR_UC;
  ASSERT_EQ(ApplyBootRanges(&n, 8 * GiB, list, 2, MTRR_UC), EFI_SUCCESS);
  ApplyMtrrImage(&n);
  EXPECT_EQ(TypeAt(8 * GiB), MTRR_UC);
}

// The span never overrides a range the layout types above the last write-back range, nor the
// [256 GiB, 512 GiB) window; it only replaces the firmware's default type.
TEST_F(BootMemoryTypesTest, TheSpanKeepsTypedRangesAboveTheLastWriteBackRange) {
  struct Case {
    const char* what;
    uint64_t touud;
    // Byte 2 is tried right after byte 1, so that case passes only if the earlier HOB is gone.
    uint8_t hob;  // ApertureConfigHob byte 0 (0: no HOB)
    std::vector<Mtrr> firmware;
    std::vector<std::pair<uint64_t, uint32_t>> expect;
  } cases[] = {
      {"a WC aperture at 20 GiB inside [4 GiB, 32 GiB)", 18 * GiB, 0,
       {{0, 4 * GiB, MTRR_WB}, {20 * GiB, 256 * MiB, MTRR_WC}},
       {{17 * GiB, MTRR_WB}, {20 * GiB, MTRR_WC}, {20 * GiB + 256 * MiB, MTRR_WB}, {32 * GiB, MTRR_UC}}},
      {"an explicit UC range over the UC default at 20 GiB", 18 * GiB, 0,
       {{0, 4 * GiB, MTRR_WB}, {20 * GiB, 1 * GiB, MTRR_UC}},
       {{17 * GiB, MTRR_WB}, {20 * GiB, MTRR_UC}, {21 * GiB, MTRR_WB}}},
      {"the [256 GiB, 512 GiB) window with TOUUD at 300 GiB", 300 * GiB, 1, {{0, 4 * GiB, MTRR_WB}},
       {{100 * GiB, MTRR_WB}, {255 * GiB, MTRR_WB}, {256 * GiB, MTRR_UC}, {511 * GiB, MTRR_UC}}},
      {"ApertureConfigHob byte 0 other than 1 adds no window", 300 * GiB, 2, {{0, 4 * GiB, MTRR_WB}},
       {{256 * GiB, MTRR_WB}, {511 * GiB, MTRR_WB}}},
  };
  for (const Case& c : cases) {
    // Renew comes before Build, because Build takes the clock and trace from platform().
    Renew();
    Build(10);
    if (c.hob) {
      const uint8_t data[] = {c.hob};
      platform().AddGuidHob(APERTURE_CONFIG_HOB_GUID, data);
      // Run after the HOB is added, so that the frame is set up from a system table that already
      // leads to it.
      FrameInit(platform().SystemTable());
    }
    Firmware(MTRR_UC, c.firmware);
    Touud(c.touud);
    MtrrImage s;
    ASSERT_EQ(BuildBootMtrrImage(&s), EFI_SUCCESS) << c.what;
    for (auto [address, type] : c.expect) EXPECT_EQ(TypeAt(address), type) << c.what << " at " << std::hex << address;
    ExpectNoFaults();
  }
}

// Once made UC, the aperture has the same type as the firmware's default, which the span is meant
// to replace. TOUUD at 18 GiB rounds the span up to [4 GiB, 32 GiB), right across the aperture at
// 20 GiB, and only the aperture's 256 MiB may stay uncached.
TEST_F(BootMemoryTypesTest, AnApertureTheFixUpUncachedStaysUncachedUnderTheSpan) {
  Graphics(20 * GiB);
  Firmware(MTRR_UC, {{0, 4 * GiB, MTRR_WB}, {20 * GiB, 256 * MiB, MTRR_WC}});
  Touud(18 * GiB);
  MtrrImage s;
  ASSERT_EQ(BuildBootMtrrImage(&s), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(17 * GiB), MTRR_WB);
  EXPECT_EQ(TypeAt(20 * GiB), MTRR_UC);
  EXPECT_EQ(TypeAt(20 * GiB + 256 * MiB), MTRR_WB);
}

// Slots that the first fix-up moves are neither skipped nor visited twice: the aperture MTRR in
// the slot after the flash one is still found.
TEST_F(BootMemoryTypesTest, BothFixUpsFireWhateverTheFirstDoesToTheSlots) {
  Graphics(0x4000000000);
  Firmware(MTRR_UC, {{0xFF000000, 16 * MiB, MTRR_WP}, {0x4000000000, 256 * MiB, MTRR_WC}, {0, 2 * GiB, MTRR_WB}});
  MtrrImage s{};
  LoadMtrrImage(&s);
  TypeRange uncached[2];
  ASSERT_EQ(UncacheFlashAndAperture(&s, uncached), 2u);
  EXPECT_EQ(uncached[0].Base, 0xFF000000u);
  EXPECT_EQ(uncached[1].Base, 0x4000000000u);
  EXPECT_EQ(uncached[1].Length, 256 * MiB);
  ApplyMtrrImage(&s);
  EXPECT_EQ(TypeAt(0xFF800000), MTRR_UC);
  EXPECT_EQ(TypeAt(0x4000000000), MTRR_UC);
  EXPECT_EQ(TypeAt(GiB), MTRR_WB);
}

TEST_F(BootMemoryTypesTest, FailuresLeaveEveryProcessorAsItWasAndTheEventOpen) {
  struct Case {
    const char* what;
    unsigned vcnt;
    std::function<void()> setup;
  };
  std::vector<Case> cases = {
      {"no MTRRs (CPUID leaf 1 EDX bit 12 clear)", 10,
       [this] {
         Firmware(MTRR_UC, {{0, 2 * GiB, MTRR_WB}});
         machine().Cpus()[0].cpuid[{1, sim::Cpu::ANY_SUBLEAF}].edx &= ~(1u << 12);
       }},
      {"a firmware layout of more than 32 ranges", 32,
       [this] {
         std::vector<Mtrr> m;
         // Seventeen 1 GiB ranges from 4 GiB on, with a 1 GiB gap between neighbours: 17 ranges
         // and 16 gaps already make 33 entries. The 32 MTRRs of this case hold them all, so the
         // list is what overflows.
         for (uint64_t i = 0; i < 17; ++i) m.push_back({(4 + 2 * i) * GiB, GiB, i % 2 ? MTRR_WT : MTRR_WB});
         Firmware(MTRR_UC, m);
       }},
      {"more MTRRs needed than there are, with either default", 2,
       [this] {
         // Two UC MTRRs over a WB default, and the [256 GiB, 512 GiB) window makes three.
         Firmware(MTRR_WB, {{2 * GiB, 2 * GiB, MTRR_UC}, {16 * GiB, 16 * GiB, MTRR_UC}});
         const uint8_t data[] = {1};
         platform().AddGuidHob(APERTURE_CONFIG_HOB_GUID, data);
         FrameInit(platform().SystemTable());
       }},
  };
  for (const Case& c : cases) {
    Renew();
    Build(c.vcnt);
    // Installed even though the runs fail, so that zero procedures run means the other processors
    // were left alone, not that they could not be reached.
    InstallMp();
    c.setup();
    // Taken after setup, so the comparison covers just what the notification does.
    std::vector<std::vector<uint64_t>> before;
    for (const sim::Cpu& cpu : machine().Cpus()) before.push_back(MtrrMsrs(cpu));
    const size_t eventsBefore = platform().OpenEvents();
    ReadyToBoot();
    for (size_t i = 0; i < machine().Cpus().size(); ++i)
      EXPECT_EQ(MtrrMsrs(machine().Cpus()[i]), before[i]) << c.what << ": CPU " << i;
    EXPECT_EQ(platform().OpenEvents(), eventsBefore + 1) << c.what << ": the event stays for a later signal";
    EXPECT_EQ(mp_->ProceduresRun(), 0u) << c.what;
  }
}

TEST_F(BootMemoryTypesTest, WithoutMpServicesOnlyTheBootProcessorIsProgrammedAndTheEventCloses) {
  Firmware(MTRR_UC, {{0, 2 * GiB, MTRR_WB}});
  Touud(2 * GiB);
  // Processor 1 still has the firmware's UC default here. A write of the final image would change
  // it to write-back, so equality proves it was not programmed.
  const std::vector<uint64_t> ap = MtrrMsrs(machine().Cpus()[1]);
  const size_t eventsBefore = platform().OpenEvents();
  ReadyToBoot();
  EXPECT_EQ(platform().OpenEvents(), eventsBefore);
  EXPECT_EQ(machine().Cpus()[0].msrs[0x2FF], MTRR_WB | 0xC00u);
  EXPECT_EQ(MtrrMsrs(machine().Cpus()[1]), ap);
}

// A firmware MTRR below 1 MiB that does not sit on fixed-range boundaries (4 KiB inside a
// 16 KiB sub-range) is left to the fixed ranges instead of failing the whole run.
TEST_F(BootMemoryTypesTest, LayoutRangesBelowOneMegabyteAreLeftToTheFixedRanges) {
  // The 4 KiB at 0x9E000 lie within the 16 KiB sub-range 0x9C000 to 0x9FFFF, which a fixed MTRR
  // can give only one type.
  Firmware(MTRR_UC, {{0, 2 * GiB, MTRR_WB}, {0x9E000, 0x1000, MTRR_UC}});
  Touud(2 * GiB);
  MtrrImage s;
  ASSERT_EQ(BuildBootMtrrImage(&s), EFI_SUCCESS);
  EXPECT_EQ(machine().Cpus()[0].msrs[0x2FF], MTRR_WB | 0xC00u);
  EXPECT_EQ(TypeAt(0x9E000), MTRR_WB) << "the fixed ranges rule below 1 MiB, as read";
  EXPECT_EQ(TypeAt(GiB), MTRR_WB);
}

}  // namespace
