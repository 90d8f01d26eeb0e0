// The LAN controller model: its register block decodes only when the function is in D0 with
// memory decoding on, ownership of the PHY, MDI operations that complete after their latency
// (never while the PHY is on SMBus), and a PHY that answers only once its power was cycled.
#include "sim/machine/LanController.h"

#include <gtest/gtest.h>

#include "sim/machine/Machine.h"
#include "sim/machine/Pci.h"

namespace sim {
namespace {

class LanControllerTest : public ::testing::Test {
 protected:
  Clock clock;
  Trace trace{clock};
  Machine machine{clock, trace};
  std::shared_ptr<LanController> lan;

  void Build(LanConfig config = {}) {
    machine.Pcie(0).Add(0x1F, 0, MakeEndpoint("LPC", 0x8086, 0x7A83, 0x060100));
    lan = AddLanController(machine, config);
  }
  uint64_t Config(uint16_t reg, unsigned width) { return machine.MmioRead(Machine::PCIE_BASE + (31u << 15) + (6u << 12) + reg, width); }
  void SetConfig(uint16_t reg, unsigned width, uint64_t v) {
    machine.MmioWrite(Machine::PCIE_BASE + (31u << 15) + (6u << 12) + reg, width, v);
  }
  uint32_t Reg(uint64_t r) { return static_cast<uint32_t>(machine.MmioRead(0x50400000 + r, 4)); }
  void SetReg(uint64_t r, uint32_t v) { machine.MmioWrite(0x50400000 + r, 4, v); }
  void Enable() {
    SetConfig(0xCC, 2, 0);     // D0
    SetConfig(0x04, 1, 0x02);  // memory decoding
  }
  // An MDI operation, polled until ready or `polls` reads 50 us apart; returns MDIC.
  uint32_t Mdi(uint32_t control, int polls = 10) {
    SetReg(LanController::MDIC, control);
    uint32_t v = 0;
    for (int i = 0; i < polls; ++i) {
      v = Reg(LanController::MDIC);
      if (v & (1u << 28)) break;
      clock.Advance(50'000);
    }
    return v;
  }
};

TEST_F(LanControllerTest, TheBlockDecodesOnlyInD0WithMemoryDecodingOn) {
  Build();
  EXPECT_EQ(Config(0, 4), 0x1A1E8086u);
  EXPECT_EQ(Config(0x10, 4), 0x50400000u);
  EXPECT_EQ(Config(0x34, 1), 0xC8u);
  EXPECT_EQ(Config(0xCC, 2) & 3, 3u);  // left in D3hot
  EXPECT_EQ(Reg(LanController::CTRL), 0xFFFFFFFFu);
  SetConfig(0x04, 1, 0x02);
  EXPECT_EQ(Reg(LanController::CTRL), 0xFFFFFFFFu);  // still D3
  SetConfig(0xCC, 2, 0);
  EXPECT_EQ(Reg(LanController::CTRL), 0u);
  SetConfig(0x04, 1, 0);
  SetReg(LanController::EXTCNF_CTRL, 1u << 5);  // dropped
  EXPECT_FALSE(lan->Owned());
  EXPECT_EQ(lan->UndecodedAccesses(), 3u);
  EXPECT_EQ(lan->Accesses(), 1u);
}

TEST_F(LanControllerTest, PmeStatusIsWriteOneToClear) {
  LanConfig c;
  c.pmcsr = 0x8103;
  Build(c);
  SetConfig(0xCC, 2, 0x0100);  // D0, PME enabled, status written 0: kept
  EXPECT_EQ(Config(0xCC, 2), 0x8100u);
  SetConfig(0xCC, 2, 0x8100);  // written 1: cleared
  EXPECT_EQ(Config(0xCC, 2), 0x0100u);
}

TEST_F(LanControllerTest, OwnershipIsGrantedAndGivenBack) {
  Build();
  Enable();
  SetReg(LanController::EXTCNF_CTRL, 1u << 5);
  EXPECT_EQ(Reg(LanController::EXTCNF_CTRL) & (1u << 5), 1u << 5);
  SetReg(LanController::EXTCNF_CTRL, 0);
  EXPECT_FALSE(lan->Owned());
  EXPECT_EQ(trace.Of("lan"), (std::vector<std::string>{"PHY ownership taken", "PHY ownership released"}));
}

TEST_F(LanControllerTest, OwnershipHeldByAnotherAgentIsNeverGranted) {
  LanConfig c;
  c.ownershipHeld = true;
  Build(c);
  Enable();
  SetReg(LanController::EXTCNF_CTRL, 1u << 5);
  EXPECT_EQ(Reg(LanController::EXTCNF_CTRL) & (1u << 5), 0u);
  EXPECT_FALSE(lan->Owned());
}

TEST_F(LanControllerTest, MdiOperationsCompleteAfterTheirLatencyAndNeverOnSmbus) {
  LanConfig c;
  c.phyAsleep = false;
  c.onSmbus = true;
  Build(c);
  Enable();
  SetReg(LanController::EXTCNF_CTRL, 1u << 5);
  EXPECT_EQ(Mdi(0x08430000, 100) & (1u << 28), 0u);  // PHY 2 register 3, unreachable on SMBus
  SetReg(LanController::CTRL_EXT, 1u << 11);
  SetReg(LanController::MDIC, 0x08430000);
  EXPECT_EQ(Reg(LanController::MDIC) & (1u << 28), 0u);  // not before the latency
  clock.Advance(20'000);
  EXPECT_EQ(Reg(LanController::MDIC), (1u << 28) | 0x08430000u | 0x01A3u);
  Mdi(0x04302580);  // a write: PHY 1 register 16
  EXPECT_EQ(lan->PhyRegister(1, 16), 0x2580);
  EXPECT_EQ(lan->UnownedMdiOperations(), 0u);
  SetReg(LanController::EXTCNF_CTRL, 0);
  Mdi(0x08430000);
  EXPECT_EQ(lan->UnownedMdiOperations(), 1u);
  EXPECT_EQ(trace.Of("fault").size(), 1u);
}

TEST_F(LanControllerTest, ASleepingPhyReadsZeroUntilItsPowerIsCycled) {
  Build();  // asleep; the cycle takes 15 ms, the PHY answers 3 ms after it
  Enable();
  SetReg(LanController::EXTCNF_CTRL, 1u << 5);
  EXPECT_EQ(Mdi(0x08430000) & 0xFFFF, 0u);
  SetReg(LanController::CTRL, 1u << 16);
  SetReg(LanController::CTRL, 3u << 16);
  EXPECT_EQ(Reg(LanController::CTRL_EXT) & 4, 0u);
  clock.Advance(15'000'000);
  EXPECT_EQ(Reg(LanController::CTRL_EXT) & 4, 4u);
  EXPECT_EQ(Mdi(0x08430000) & 0xFFFF, 0u);
  clock.Advance(3'000'000);
  EXPECT_EQ(Mdi(0x08430000) & 0xFFFF, 0x01A3u);
  SetReg(LanController::CTRL, 1u << 16);
  SetReg(LanController::CTRL, 0);
  EXPECT_EQ(Mdi(0x08430000) & 0xFFFF, 0x01A3u);  // stays awake once released
  EXPECT_EQ(trace.Of("lan").front(), "PHY ownership taken");
}

}  // namespace
}  // namespace sim
