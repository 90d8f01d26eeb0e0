#include "sim/machine/Pci.h"

#include <gtest/gtest.h>

#include "sim/machine/Machine.h"

namespace sim {
namespace {

constexpr uint64_t Ecam(uint64_t base, unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return base + (uint64_t{bus} << 20) + (dev << 15) + (fn << 12) + reg;
}

struct PciTest : ::testing::Test {
  Clock clock;
  Trace trace{clock};
  Machine machine{clock, trace};
  uint64_t Cfg(unsigned bus, unsigned dev, unsigned fn, unsigned reg) { return Ecam(Machine::PCIE_BASE, bus, dev, fn, reg); }
};

TEST_F(PciTest, AbsentFunctionsReadAllOnesInEveryWidthAndWindow) {
  machine.Pcie().Add(0, 0, MakeEndpoint("host bridge", 0x8086, 0x4660, 0x060000));
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0, 0, 0), 4), 0x46608086u);
  for (unsigned width : {1u, 2u, 4u, 8u}) {
    EXPECT_EQ(machine.MmioRead(Cfg(0, 0, 1, 0), width), AllOnes(width)) << width;  // other function
    EXPECT_EQ(machine.MmioRead(Cfg(0, 5, 0, 0), width), AllOnes(width)) << width;  // other device
    EXPECT_EQ(machine.MmioRead(Cfg(7, 0, 0, 0), width), AllOnes(width)) << width;  // other bus
    EXPECT_EQ(machine.MmioRead(Ecam(Machine::PCIE_BASE_1, 0, 0, 0, 0), width), AllOnes(width)) << width;
  }
  machine.MmioWrite(Cfg(0, 5, 0, 4), 2, 0x6);  // ignored, no crash
  EXPECT_EQ(machine.MmioRead(Cfg(0, 5, 0, 4), 2), 0xFFFFu);
}

TEST_F(PciTest, WriteMasksHold) {
  auto& f = machine.Pcie().Add(2, 0, MakeEndpoint("gfx", 0x8086, 0xA780, 0x030000));
  f.Set(pci::STATUS, 2, f.Get(pci::STATUS, 2) | 0x8100);  // parity error detected, master data parity
  machine.MmioWrite(Cfg(0, 2, 0, 0), 4, 0x12345678);         // identification is read-only
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, 0), 4), 0xA7808086u);
  machine.MmioWrite(Cfg(0, 2, 0, 4), 2, 0xFFFF);            // only the defined command bits stick
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, 4), 2), 0x0547u);
  machine.MmioWrite(Cfg(0, 2, 0, 6), 2, 0x0100);            // write 1 clears only that status bit
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, 6), 2), 0x8000u | pci::STATUS_CAPABILITIES);
  machine.MmioWrite(Cfg(0, 2, 0, 6), 2, 0x0000);            // writing 0 changes nothing
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, 6), 2), 0x8000u | pci::STATUS_CAPABILITIES);
  // A 32-bit command/status write: command bits set, status bit 15 cleared in the same access.
  machine.MmioWrite(Cfg(0, 2, 0, 4), 4, 0x80000002);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, 4), 4), (uint32_t{pci::STATUS_CAPABILITIES} << 16) | 0x2);
  // Space no register occupies stays zero: past the capability list, and the extended space
  // (a write at 0x100 must not start an extended capability list).
  for (uint16_t reg : {0xF0, 0x100, 0xFFC}) {
    machine.MmioWrite(Cfg(0, 2, 0, reg), 4, 0x00010001);
    EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, reg), 4), 0u) << std::hex << reg;
  }
  uint16_t cap = f.FindCapability(pci::CAP_ID_PCIE);
  machine.MmioWrite(Cfg(0, 2, 0, cap + 8), 2, 0x0010);  // device control stays writable
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, cap + 8), 2), 0x0010u);
}

TEST_F(PciTest, BarsSizeByWritingAllOnes) {
  auto ep = MakeEndpoint("nic", 0x8086, 0x125C, 0x020000);
  ep->AddBar(0, 0x20000, pci::BarKind::Memory32);
  ep->AddBar(2, 0x400000000ULL, pci::BarKind::Memory64Prefetchable);
  ep->AddBar(4, 0x20, pci::BarKind::Io);
  machine.Pcie().Add(3, 0, std::move(ep));
  struct Case { unsigned reg; uint32_t sized; };
  for (Case c : {Case{0x10, 0xFFFE0000}, Case{0x18, 0x0000000C}, Case{0x1C, 0xFFFFFFFC}, Case{0x20, 0xFFFFFFE1},
                 Case{0x24, 0}}) {
    machine.MmioWrite(Cfg(0, 3, 0, c.reg), 4, 0xFFFFFFFF);
    EXPECT_EQ(machine.MmioRead(Cfg(0, 3, 0, c.reg), 4), c.sized) << std::hex << c.reg;
  }
  machine.MmioWrite(Cfg(0, 3, 0, 0x10), 4, 0xA0000000);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 3, 0, 0x10), 4), 0xA0000000u);
  EXPECT_THROW(machine.Pcie().Find(0, 3, 0)->AddBar(5, 0x1000, pci::BarKind::Memory64), std::invalid_argument);
}

TEST_F(PciTest, SwitchExposesDownstreamPortsOnItsSecondaryBus) {
  auto& rp = machine.Pcie().Add(0x1C, 0, MakeRootPort("rp1", 0x8086, 0x7AB8, true, 1));
  rp.SetBusNumbers(0, 1, 4);
  auto& up = rp.AddChild(0, 0, MakeSwitchUpstreamPort("usp", 0x8086, 0x15EF));
  up.SetBusNumbers(1, 2, 4);
  for (uint8_t d = 0; d < 3; ++d) up.AddChild(d, 0, MakeSwitchDownstreamPort("dsp", 0x8086, 0x15F0, d != 0, d));

  EXPECT_EQ(machine.MmioRead(Cfg(1, 0, 0, 2), 2), 0x15EFu);
  for (unsigned d = 0; d < 3; ++d) EXPECT_EQ(machine.MmioRead(Cfg(2, d, 0, 2), 2), 0x15F0u) << d;
  EXPECT_EQ(machine.MmioRead(Cfg(2, 3, 0, 0), 4), 0xFFFFFFFFu);
  EXPECT_EQ(machine.MmioRead(Cfg(1, 1, 0, 0), 4), 0xFFFFFFFFu);

  // Firmware renumbers the switch through configuration writes: the ports follow.
  machine.MmioWrite(Cfg(1, 0, 0, pci::SECONDARY_BUS), 2, 0x0403);  // secondary 3, subordinate 4
  EXPECT_EQ(machine.MmioRead(Cfg(2, 0, 0, 0), 4), 0xFFFFFFFFu);
  EXPECT_EQ(machine.MmioRead(Cfg(3, 1, 0, 2), 2), 0x15F0u);
  // A subordinate number below the bus closes the forwarding at the root port.
  machine.MmioWrite(Cfg(0, 0x1C, 0, pci::SUBORDINATE_BUS), 1, 2);
  EXPECT_EQ(machine.MmioRead(Cfg(3, 1, 0, 2), 2), 0xFFFFu);
  EXPECT_EQ(machine.MmioRead(Cfg(1, 0, 0, 2), 2), 0x15EFu);
  // An unprogrammed bridge (secondary 0) forwards nothing.
  machine.MmioWrite(Cfg(0, 0x1C, 0, pci::PRIMARY_BUS), 4, 0);
  EXPECT_EQ(machine.MmioRead(Cfg(1, 0, 0, 2), 2), 0xFFFFu);
}

TEST_F(PciTest, CapabilityListAndSlotRegisters) {
  auto& rp = machine.Pcie().Add(0x1C, 4, MakeRootPort("rp5", 0x8086, 0x7ABC, true, 5));
  machine.Pcie().Add(0x1C, 0, MakeRootPort("rp1", 0x8086, 0x7AB8, false, 1));
  // Walk the list as firmware does.
  EXPECT_NE(machine.MmioRead(Cfg(0, 0x1C, 4, pci::STATUS), 2) & pci::STATUS_CAPABILITIES, 0u);
  uint64_t cap = machine.MmioRead(Cfg(0, 0x1C, 4, pci::CAPABILITIES_PTR), 1);
  ASSERT_EQ(machine.MmioRead(Cfg(0, 0x1C, 4, cap), 1), pci::CAP_ID_PCIE);
  EXPECT_EQ(cap, rp.FindCapability(pci::CAP_ID_PCIE));
  uint32_t caps = static_cast<uint32_t>(machine.MmioRead(Cfg(0, 0x1C, 4, cap + pci::PCIE_CAPS), 2));
  EXPECT_EQ((caps >> 4) & 0xF, static_cast<unsigned>(pci::PortType::RootPort));
  EXPECT_NE(caps & 0x100, 0u);  // slot implemented
  uint32_t slot = static_cast<uint32_t>(machine.MmioRead(Cfg(0, 0x1C, 4, cap + pci::PCIE_SLOT_CAPS), 4));
  EXPECT_NE(slot & pci::SLOT_CAP_HOT_PLUG_CAPABLE, 0u);
  EXPECT_EQ(slot >> 19, 5u);
  // Presence-detect changed (bit 3) is write-1-to-clear; the capability header is read-only.
  rp.Set(static_cast<uint16_t>(cap + pci::PCIE_SLOT_STATUS), 2, 0x0048);  // presence state + change
  machine.MmioWrite(Cfg(0, 0x1C, 4, cap + pci::PCIE_SLOT_STATUS), 2, 0x0008);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1C, 4, cap + pci::PCIE_SLOT_STATUS), 2), 0x0040u);
  machine.MmioWrite(Cfg(0, 0x1C, 4, cap), 2, 0);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1C, 4, cap), 1), pci::CAP_ID_PCIE);
  // Function 0 of a device with several functions reports itself multi-function.
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1C, 0, pci::HEADER_TYPE), 1), 0x81u);

  uint8_t body[4] = {1, 2, 3, 4};
  uint16_t ext1 = rp.AddExtendedCapability(0x0001, 2, body);
  uint16_t ext2 = rp.AddExtendedCapability(0x000D, 1, body);
  EXPECT_EQ(ext1, 0x100);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1C, 4, 0x100), 4), 0x00020001u | (uint32_t{ext2} << 20));
}

TEST_F(PciTest, HooksSeeAccessesAndEnumerateListsTheTree) {
  std::vector<std::pair<uint16_t, uint32_t>> writes;
  auto& f = machine.Pcie().Add(0x1F, 0, MakeEndpoint("lpc", 0x8086, 0x7A83, 0x060100));
  f.SetWritable(0x80, 4, 0xFFFFFFFF);
  f.onWrite = [&](PciFunction&, uint16_t off, unsigned, uint32_t v) { writes.push_back({off, v}); };
  f.onRead = [](PciFunction& self, uint16_t off, unsigned) {
    if (off == 0x84) self.Set(0x84, 4, self.Get(0x84, 4) + 1);  // a counter that ticks per read
  };
  machine.MmioWrite(Cfg(0, 0x1F, 0, 0x80), 4, 0xABCD);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1F, 0, 0x84), 4), 1u);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1F, 0, 0x84), 4), 2u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (std::pair<uint16_t, uint32_t>{0x80, 0xABCD}));

  auto& rp = machine.Pcie().Add(0x1C, 0, MakeRootPort("rp1", 0x8086, 0x7AB8, true, 1));
  rp.SetBusNumbers(0, 1, 1);
  rp.AddChild(0, 0, MakeEndpoint("nvme", 0x144D, 0xA808, 0x010802));
  auto all = machine.Pcie().Enumerate();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].bus, 1);
  EXPECT_EQ(all[2].model->Name(), "nvme");
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

TEST_F(PciTest, EnumerateListsOnlyWhatConfigurationAccessesReach) {
  auto& rp = machine.Pcie().Add(0x1C, 0, MakeRootPort("rp", 0x8086, 0x7AB8, false, 1));
  auto& up = rp.AddChild(0, 0, MakeSwitchUpstreamPort("up", 0x10B5, 0x8724));
  up.AddChild(0, 0, MakeEndpoint("behind", 0x144D, 0xA808, 0x010802));
  auto names = [&] {
    std::vector<std::string> seen;
    for (const auto& f : machine.Pcie().Enumerate()) {
      seen.push_back(f.model->Name());
      EXPECT_EQ(machine.Pcie().Find(f.bus, f.device, f.function), f.model) << f.model->Name();
    }
    return seen;
  };
  struct Case {
    uint8_t rpSec, rpSub, upSec, upSub;
    std::vector<std::string> expected;
  } cases[] = {
      {1, 2, 2, 2, {"rp", "up", "behind"}},  // routed all the way
      {1, 1, 2, 2, {"rp", "up"}},            // the root port does not forward bus 2
      {2, 1, 3, 3, {"rp"}},                  // subordinate below secondary: nothing forwarded
      {1, 3, 2, 1, {"rp", "up"}},            // the same fault one level down
  };
  for (const auto& c : cases) {
    rp.SetBusNumbers(0, c.rpSec, c.rpSub);
    up.SetBusNumbers(c.rpSec, c.upSec, c.upSub);
    EXPECT_EQ(names(), c.expected) << int(c.rpSec) << "-" << int(c.rpSub) << " / " << int(c.upSec) << "-"
                                   << int(c.upSub);
  }
}

}  // namespace
}  // namespace sim
