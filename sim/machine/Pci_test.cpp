/*
 * Checks the PCI Express configuration space model by building small trees of functions and then
 * reading and writing them through the machine's memory-mapped window, as software would. Tests
 * add models with the Make... builders, give bridges bus numbers, and compare what comes back over
 * the bus with the expected register values. Get, Set and the SetWritable kind of calls go around
 * the bus, to prepare states that a masked write could not produce. Find and Enumerate are held to
 * the same answers as the bus accesses. Each test starts from a fresh machine, so trees and
 * register contents do not carry over.
 */
#include "sim/machine/Pci.h"

#include <gtest/gtest.h>

#include <optional>

#include "sim/machine/Machine.h"

namespace sim {
namespace {

// Packs an address into the ECAM layout without range checks: a device above 31 or a register
// above 0xFFF would carry into the next field. For example, bus 0, device 0x1C, function 4,
// register 0x34 gives base + 0xE0000 + 0x4000 + 0x34 = base + 0xE4034.
constexpr uint64_t Ecam(uint64_t base, unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return base + (uint64_t{bus} << 20) + (dev << 15) + (fn << 12) + reg;
}

// Member order matters: trace is built from clock, and machine from both, and C++ initialises
// members in declaration order.
struct PciTest : ::testing::Test {
  Clock clock;
  Trace trace{clock};
  Machine machine{clock, trace};
  uint64_t Cfg(unsigned bus, unsigned dev, unsigned fn, unsigned reg) { return Ecam(Machine::PCIE_BASE, bus, dev, fn, reg); }
};

TEST_F(PciTest, AbsentFunctionsReadAllOnesInEveryWidthAndWindow) {
  machine.Pcie().Add(0, 0, MakeEndpoint("host bridge", 0x8086, 0x4660, 0x060000));
  // The vendor ID fills the low 16 bits and the device ID the high 16, so one 32-bit read at 0
  // returns both.
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0, 0, 0), 4), 0x46608086u);
  // Width 8 is included although PciFunction::Read returns 32 bits: with no function to ask, all
  // 64 bits must still be ones.
  for (unsigned width : {1u, 2u, 4u, 8u}) {
    EXPECT_EQ(machine.MmioRead(Cfg(0, 0, 1, 0), width), AllOnes(width)) << width;  // other function
    EXPECT_EQ(machine.MmioRead(Cfg(0, 5, 0, 0), width), AllOnes(width)) << width;  // other device
    EXPECT_EQ(machine.MmioRead(Cfg(7, 0, 0, 0), width), AllOnes(width)) << width;  // other bus
    // Ecam is called directly because Cfg is tied to PCIE_BASE. The same 0:0.0 that answers in the
    // first window must not show up in the second.
    EXPECT_EQ(machine.MmioRead(Ecam(Machine::PCIE_BASE_1, 0, 0, 0, 0), width), AllOnes(width)) << width;
  }
  machine.MmioWrite(Cfg(0, 5, 0, 4), 2, 0x6);  // ignored, no crash
  EXPECT_EQ(machine.MmioRead(Cfg(0, 5, 0, 4), 2), 0xFFFFu);
}

TEST_F(PciTest, WriteMasksHold) {
  auto& f = machine.Pcie().Add(2, 0, MakeEndpoint("gfx", 0x8086, 0xA780, 0x030000));
  // Set goes around the masks, which is needed here: a bus write of 1 to these bits would clear
  // them, not set them. The OR keeps the capabilities bit that the builder put there.
  f.Set(pci::STATUS, 2, f.Get(pci::STATUS, 2) | 0x8100);  // parity error detected, master data parity
  machine.MmioWrite(Cfg(0, 2, 0, 0), 4, 0x12345678);         // identification is read-only
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, 0), 4), 0xA7808086u);
  machine.MmioWrite(Cfg(0, 2, 0, 4), 2, 0xFFFF);            // only the defined command bits stick
  // 0x0547 is bits 0, 1, 2, 6, 8 and 10: I/O space, memory space, bus master, parity error
  // response, SERR# enable and interrupt disable.
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, 4), 2), 0x0547u);
  machine.MmioWrite(Cfg(0, 2, 0, 6), 2, 0x0100);            // write 1 clears only that status bit
  // The status was 0x8110; writing 0x0100 removes bit 8 and leaves 0x8010. Bit 4 stays although
  // the write carried 0 there, since it is read-only.
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, 6), 2), 0x8000u | pci::STATUS_CAPABILITIES);
  machine.MmioWrite(Cfg(0, 2, 0, 6), 2, 0x0000);            // writing 0 changes nothing
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, 6), 2), 0x8000u | pci::STATUS_CAPABILITIES);
  // A 32-bit command/status write: command bits set, status bit 15 cleared in the same access.
  machine.MmioWrite(Cfg(0, 2, 0, 4), 4, 0x80000002);
  // The masks work per bit across both registers: the low half replaces the earlier command value
  // 0x0547 with 0x0002, while the high half, 0x8000, clears status bit 15 and leaves the read-only
  // bit 4.
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, 4), 4), (uint32_t{pci::STATUS_CAPABILITIES} << 16) | 0x2);
  // Space no register occupies stays zero: past the capability list, and the extended space
  // (a write at 0x100 must not start an extended capability list).
  for (uint16_t reg : {0xF0, 0x100, 0xFFC}) {
    // Read as an extended capability header, this value would be ID 1, version 1, with no next
    // entry, so a walker would take it for a real capability.
    machine.MmioWrite(Cfg(0, 2, 0, reg), 4, 0x00010001);
    EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, reg), 4), 0u) << std::hex << reg;
  }
  uint16_t cap = f.FindCapability(pci::CAP_ID_PCIE);
  // cap + 8 is PCIE_DEVICE_CONTROL. This is the counterpart of the loop above: closing unoccupied
  // space must not close the registers inside a capability.
  machine.MmioWrite(Cfg(0, 2, 0, cap + 8), 2, 0x0010);  // device control stays writable
  EXPECT_EQ(machine.MmioRead(Cfg(0, 2, 0, cap + 8), 2), 0x0010u);
}

// After all ones are written, a BAR reads back its size mask plus its type bits, which is how
// firmware finds the size. The BARs must be added before the move, because ep is empty afterwards.
TEST_F(PciTest, BarsSizeByWritingAllOnes) {
  auto ep = MakeEndpoint("nic", 0x8086, 0x125C, 0x020000);
  ep->AddBar(0, 0x20000, pci::BarKind::Memory32);
  ep->AddBar(2, 0x400000000ULL, pci::BarKind::Memory64Prefetchable);
  ep->AddBar(4, 0x20, pci::BarKind::Io);
  machine.Pcie().Add(3, 0, std::move(ep));
  struct Case { unsigned reg; uint32_t sized; };
  // A size of 0x20000 leaves address bits 31:17, so 0xFFFE0000. The 16 GiB BAR has the mask
  // 0xFFFFFFFC00000000: its low half holds only the type bits 0xC (64-bit, prefetchable) and its
  // high half, in the next slot, 0xFFFFFFFC. The I/O BAR gives 0xFFFFFFE0 plus bit 0. Register
  // 0x24 is BAR 5, which was not added and so stays 0.
  for (Case c : {Case{0x10, 0xFFFE0000}, Case{0x18, 0x0000000C}, Case{0x1C, 0xFFFFFFFC}, Case{0x20, 0xFFFFFFE1},
                 Case{0x24, 0}}) {
    machine.MmioWrite(Cfg(0, 3, 0, c.reg), 4, 0xFFFFFFFF);
    EXPECT_EQ(machine.MmioRead(Cfg(0, 3, 0, c.reg), 4), c.sized) << std::hex << c.reg;
  }
  machine.MmioWrite(Cfg(0, 3, 0, 0x10), 4, 0xA0000000);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 3, 0, 0x10), 4), 0xA0000000u);
  // Index 5 is the last BAR slot of an endpoint. It is free, but a 64-bit BAR also needs the slot
  // after it, so the call must throw.
  EXPECT_THROW(machine.Pcie().Find(0, 3, 0)->AddBar(5, 0x1000, pci::BarKind::Memory64), std::invalid_argument);
}

TEST_F(PciTest, SwitchExposesDownstreamPortsOnItsSecondaryBus) {
  auto& rp = machine.Pcie().Add(0x1C, 0, MakeRootPort("rp1", 0x8086, 0x7AB8, true, 1));
  // Subordinate 4 leaves room for the switch to move its internal bus from 2 to 3 later in the
  // test without touching the root port.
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
  // Bus 2 is still inside the root port's range 1 to 4, but no bridge has it as its secondary bus
  // any more.
  EXPECT_EQ(machine.MmioRead(Cfg(2, 0, 0, 0), 4), 0xFFFFFFFFu);
  // The ports were not added again: their bus number follows from the bridge's current secondary
  // bus register at the time of the access.
  EXPECT_EQ(machine.MmioRead(Cfg(3, 1, 0, 2), 2), 0x15F0u);
  // A subordinate number below the bus closes the forwarding at the root port.
  machine.MmioWrite(Cfg(0, 0x1C, 0, pci::SUBORDINATE_BUS), 1, 2);
  // The root port's range is now 1 to 2, so bus 3 is cut off even though the switch itself still
  // claims it. Bus 1, inside the range, keeps answering.
  EXPECT_EQ(machine.MmioRead(Cfg(3, 1, 0, 2), 2), 0xFFFFu);
  EXPECT_EQ(machine.MmioRead(Cfg(1, 0, 0, 2), 2), 0x15EFu);
  // An unprogrammed bridge (secondary 0) forwards nothing.
  machine.MmioWrite(Cfg(0, 0x1C, 0, pci::PRIMARY_BUS), 4, 0);
  // The 4-byte write covers 0x18 to 0x1B, so primary, secondary and subordinate all become 0 at
  // once, and bus 1 belongs to no bridge.
  EXPECT_EQ(machine.MmioRead(Cfg(1, 0, 0, 2), 2), 0xFFFFu);
}

TEST_F(PciTest, CapabilityListAndSlotRegisters) {
  // Function 4 is added before function 0 on purpose: the header type check further down shows
  // that the multi-function bit does not depend on the order. The reference rp outlives the second
  // Add because models are held by unique_ptr and do not move when the list grows.
  auto& rp = machine.Pcie().Add(0x1C, 4, MakeRootPort("rp5", 0x8086, 0x7ABC, true, 5));
  machine.Pcie().Add(0x1C, 0, MakeRootPort("rp1", 0x8086, 0x7AB8, false, 1));
  // Walk the list as firmware does.
  EXPECT_NE(machine.MmioRead(Cfg(0, 0x1C, 4, pci::STATUS), 2) & pci::STATUS_CAPABILITIES, 0u);
  uint64_t cap = machine.MmioRead(Cfg(0, 0x1C, 4, pci::CAPABILITIES_PTR), 1);
  // A fatal check, since the offsets used in the rest of the test are built on cap.
  ASSERT_EQ(machine.MmioRead(Cfg(0, 0x1C, 4, cap), 1), pci::CAP_ID_PCIE);
  EXPECT_EQ(cap, rp.FindCapability(pci::CAP_ID_PCIE));
  uint32_t caps = static_cast<uint32_t>(machine.MmioRead(Cfg(0, 0x1C, 4, cap + pci::PCIE_CAPS), 2));
  // Bits 7:4 of the capabilities register hold the port type, and bits 31:19 of Slot Capabilities
  // the slot number.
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
  // The header holds the ID in bits 15:0, the version in 19:16 and the next offset in 31:20. It is
  // the first entry that is read, so adding the second one must have linked it into the first
  // one's header.
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1C, 4, 0x100), 4), 0x00020001u | (uint32_t{ext2} << 20));
}

TEST_F(PciTest, HooksSeeAccessesAndEnumerateListsTheTree) {
  std::vector<std::pair<uint16_t, uint32_t>> writes;
  auto& f = machine.Pcie().Add(0x1F, 0, MakeEndpoint("lpc", 0x8086, 0x7A83, 0x060100));
  // Space outside the known registers takes no bus writes by default, so the register has to be
  // opened first.
  f.SetWritable(0x80, 4, 0xFFFFFFFF);
  // The hook keeps a reference to the local vector, so no write may reach this function once the
  // test body has ended.
  f.onWrite = [&](PciFunction&, uint16_t off, unsigned, uint32_t v) { writes.push_back({off, v}); };
  // The hook runs before the value is fetched, so the very first read already returns 1. It uses
  // Get and Set, which run no hooks; calling Read here would enter the hook again.
  f.onRead = [](PciFunction& self, uint16_t off, unsigned) {
    if (off == 0x84) self.Set(0x84, 4, self.Get(0x84, 4) + 1);  // a counter that ticks per read
  };
  machine.MmioWrite(Cfg(0, 0x1F, 0, 0x80), 4, 0xABCD);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1F, 0, 0x84), 4), 1u);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1F, 0, 0x84), 4), 2u);
  // One entry only: neither the reads nor the Set inside onRead count as writes.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (std::pair<uint16_t, uint32_t>{0x80, 0xABCD}));

  auto& rp = machine.Pcie().Add(0x1C, 0, MakeRootPort("rp1", 0x8086, 0x7AB8, true, 1));
  rp.SetBusNumbers(0, 1, 1);
  rp.AddChild(0, 0, MakeEndpoint("nvme", 0x144D, 0xA808, 0x010802));
  auto all = machine.Pcie().Enumerate();
  // Fatal, because all[2] is indexed next. The drive is listed after the two functions on bus 0,
  // and its bus 1 comes from the root port's secondary bus.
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
  // Besides collecting names, this looks up every listed address again, so that Enumerate cannot
  // report a function that Find would not return.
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
  // One tree serves all cases; only the bus numbers change. In the second case the switch sits on
  // bus 1, inside the root port's range 1 to 1, while its own secondary bus 2 lies outside it, so
  // "behind" disappears.
  for (const auto& c : cases) {
    rp.SetBusNumbers(0, c.rpSec, c.rpSub);
    up.SetBusNumbers(c.rpSec, c.upSec, c.upSub);
    EXPECT_EQ(names(), c.expected) << int(c.rpSec) << "-" << int(c.rpSub) << " / " << int(c.upSec) << "-"
                                   << int(c.upSub);
  }
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Registers of the PCI Express capability and the bridge header as ports built from a
// PortConfig present them: each case reads (or writes, then reads) one register.
TEST_F(PciTest, PortRegistersFollowTheirConfiguration) {
  // The two ports take opposite settings: hp keeps the defaults of a 64-bit prefetchable window,
  // 16-bit I/O and link reporting, and plain reverses all three. What plain leaves alone also
  // matters to the table: speed 3, width 4 and slot number 0.
  pci::PortConfig hp;
  hp.portNumber = 9;
  hp.maxLinkSpeed = 4;
  hp.maxLinkWidth = 8;
  hp.slotNumber = 0x123;
  hp.hotPlug = true;
  auto& rp = machine.Pcie().Add(0x1C, 0, MakeRootPort("rp", 0x8086, 0x7AB8, hp));
  pci::PortConfig plain;
  plain.portNumber = 3;
  plain.hotPlugSurprise = false;
  plain.prefetchable64 = false;
  plain.io32 = true;
  plain.linkActiveReporting = false;
  auto& rp2 = machine.Pcie().Add(0x1C, 1, MakeRootPort("rp2", 0x8086, 0x7AB9, plain));
  rp.SetBusNumbers(0, 1, 1);
  rp2.SetBusNumbers(0, 2, 2);
  uint16_t cap = rp.FindCapability(pci::CAP_ID_PCIE);
  // The table below uses one offset for both ports, so it is only valid if their capabilities
  // start at the same place.
  ASSERT_EQ(cap, rp2.FindCapability(pci::CAP_ID_PCIE));

  struct Case {
    const char* what;
    unsigned fn;
    uint16_t reg;
    unsigned width;
    // Empty means that the case only reads.
    std::optional<uint32_t> write;
    uint32_t expected;
  };
  // Some of the values worked out: port 3, x4, speed 3 is 0x03000000 + (4 << 4) + 3 = 0x03000043.
  // Speeds 1 to 4 set bits 1 to 4 of Link Capabilities 2, giving 0x1E. A 4-byte access at
  // PREFETCHABLE_BASE covers base and limit together, and the low digit of each half is 1 for
  // 64-bit decode and 0 for 32-bit.
  const Case cases[] = {
      {"link caps: port 9, DLL active reporting, x8, 16 GT/s", 0, uint16_t(cap + pci::PCIE_LINK_CAPS), 4, {},
       0x09000000u | pci::LINK_CAP_DLL_ACTIVE_REPORTING | (8u << 4) | 4u},
      {"link caps: port 3 without reporting, x4, 8 GT/s", 1, uint16_t(cap + pci::PCIE_LINK_CAPS), 4, {}, 0x03000043u},
      {"link caps 2: speeds 2.5 to 16 GT/s", 0, uint16_t(cap + pci::PCIE_LINK_CAPS2), 4, {}, 0x1Eu},
      {"slot caps: number, hot-plug capable and surprise", 0, uint16_t(cap + pci::PCIE_SLOT_CAPS), 4, {},
       (0x123u << 19) | pci::SLOT_CAP_HOT_PLUG_CAPABLE | pci::SLOT_CAP_HOT_PLUG_SURPRISE},
      {"slot caps: neither hot-plug bit", 1, uint16_t(cap + pci::PCIE_SLOT_CAPS), 4, {}, 0u},
      {"empty slot: presence clear", 0, uint16_t(cap + pci::PCIE_SLOT_STATUS), 2, {}, 0u},
      {"link down: no speed, width or link active", 0, uint16_t(cap + pci::PCIE_LINK_STATUS), 2, {}, 0u},
      {"retrain link reads back 0", 0, uint16_t(cap + pci::PCIE_LINK_CONTROL), 2, 0x0023, 0x0003u},
      {"root control enables are writable", 0, uint16_t(cap + pci::PCIE_ROOT_CONTROL), 2, 0xFFFF, 0x000Fu},
      {"latency timer hardwired 0", 0, pci::LATENCY_TIMER, 1, 0x40, 0u},
      {"secondary latency timer hardwired 0", 0, pci::SECONDARY_LATENCY_TIMER, 1, 0x40, 0u},
      {"bridge control: only the PCI Express bits", 0, pci::BRIDGE_CONTROL, 2, 0xFFFF, 0x005Fu},
      {"64-bit prefetchable decode", 0, pci::PREFETCHABLE_BASE, 4, 0xFFFFFFFF, 0xFFF1FFF1u},
      {"prefetchable upper base writable", 0, pci::PREFETCHABLE_BASE_UPPER, 4, 0x12345678, 0x12345678u},
      {"prefetchable upper limit writable", 0, pci::PREFETCHABLE_LIMIT_UPPER, 4, 0x9ABCDEF0, 0x9ABCDEF0u},
      {"16-bit I/O decode", 0, pci::IO_BASE, 2, 0xFFFF, 0xF0F0u},
      {"I/O upper halves read 0 with 16-bit decode", 0, pci::IO_BASE_UPPER, 4, 0xFFFFFFFF, 0u},
      {"32-bit prefetchable decode", 1, pci::PREFETCHABLE_BASE, 4, 0xFFFFFFFF, 0xFFF0FFF0u},
      {"prefetchable upper base reads 0 with 32-bit decode", 1, pci::PREFETCHABLE_BASE_UPPER, 4, 0xFFFFFFFF, 0u},
      {"prefetchable upper limit reads 0 with 32-bit decode", 1, pci::PREFETCHABLE_LIMIT_UPPER, 4, 0xFFFFFFFF, 0u},
      {"32-bit I/O decode", 1, pci::IO_BASE, 2, 0xFFFF, 0xF1F1u},
      {"I/O upper halves writable with 32-bit decode", 1, pci::IO_BASE_UPPER, 4, 0x00120034, 0x00120034u},
  };
  // Written values stay in the port for the cases that follow, so a new case has to allow for what
  // earlier ones wrote to the same register.
  for (const Case& c : cases) {
    if (c.write) machine.MmioWrite(Cfg(0, 0x1C, c.fn, c.reg), c.width, *c.write);
    EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1C, c.fn, c.reg), c.width), c.expected) << c.what;
  }
}

TEST_F(PciTest, PresenceAndLinkFollowTheDeviceBehindThePort) {
  // Speed and width equal the defaults, but are spelled out because the expected link status is
  // computed from them.
  pci::PortConfig c;
  c.maxLinkSpeed = 3;
  c.maxLinkWidth = 4;
  auto& rp = machine.Pcie().Add(0x1C, 0, MakeRootPort("rp", 0x8086, 0x7AB8, c));
  uint16_t cap = rp.FindCapability(pci::CAP_ID_PCIE);
  auto slotStatus = [&] { return machine.MmioRead(Cfg(0, 0x1C, 0, cap + pci::PCIE_SLOT_STATUS), 2); };
  auto linkStatus = [&] { return machine.MmioRead(Cfg(0, 0x1C, 0, cap + pci::PCIE_LINK_STATUS), 2); };
  EXPECT_EQ(slotStatus(), 0u);
  EXPECT_EQ(linkStatus(), 0u);
  // No bus numbers are set here: presence and link change because a child is added, whether or not
  // an access could be routed to it.
  rp.AddChild(0, 0, MakeEndpoint("nvme", 0x144D, 0xA808, 0x010802));
  EXPECT_EQ(slotStatus(), pci::SLOT_STATUS_PRESENCE_DETECT);
  // 0x2000 for link active, 4 << 4 for the width and 3 for the speed make 0x2043.
  EXPECT_EQ(linkStatus(), pci::LINK_STATUS_DLL_ACTIVE | (4u << 4) | 3u);

  // Forced states: a slot reporting a card with the link down, and an empty one.
  c.presence = pci::PortConfig::Presence::Empty;
  auto& forcedEmpty = machine.Pcie().Add(0x1D, 0, MakeRootPort("empty", 0x8086, 0x7AB0, c));
  // With a forced state, adding a child must leave presence alone. The offset cap from the first
  // port is reused, as the same builder made this one.
  forcedEmpty.AddChild(0, 0, MakeEndpoint("ghost", 0x8086, 0x1234, 0x020000));
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1D, 0, cap + pci::PCIE_SLOT_STATUS), 2), 0u);
  c.presence = pci::PortConfig::Presence::Present;
  machine.Pcie().Add(0x1D, 1, MakeRootPort("present", 0x8086, 0x7AB1, c));
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1D, 1, cap + pci::PCIE_SLOT_STATUS), 2), pci::SLOT_STATUS_PRESENCE_DETECT);

  // A downstream port without a slot reports presence whatever is behind it, even when told
  // otherwise; the link still follows the device. Functions that are no downstream port have no
  // Slot Status.
  struct NoSlot {
    const char* what;
    pci::PortConfig::Presence presence;
    bool child;
    uint16_t link;
  };
  const NoSlot cases[] = {
      {"nothing behind it", pci::PortConfig::Presence::Auto, false, 0},
      {"a device behind it", pci::PortConfig::Presence::Auto, true, pci::LINK_STATUS_DLL_ACTIVE | (4u << 4) | 3u},
      {"told empty", pci::PortConfig::Presence::Empty, false, 0},
  };
  // Counting from 0 matters: functions 1 and 2 of the device would not answer without function 0.
  uint8_t fn = 0;
  for (const NoSlot& n : cases) {
    c.slot = false;
    c.presence = n.presence;
    auto& port = machine.Pcie().Add(0x1B, fn, MakeRootPort(n.what, 0x8086, 0x7AC0, c));
    if (n.child) port.AddChild(0, 0, MakeEndpoint("ssd", 0x144D, 0xA808, 0x010802));
    EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1B, fn, cap + pci::PCIE_SLOT_STATUS), 2), pci::SLOT_STATUS_PRESENCE_DETECT) << n.what;
    // All ones would clear any write-1-to-clear bit and set any writable one, so an unchanged
    // value rules out both.
    machine.MmioWrite(Cfg(0, 0x1B, fn, cap + pci::PCIE_SLOT_STATUS), 2, 0xFFFF);  // nothing to clear, nothing to set
    EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1B, fn, cap + pci::PCIE_SLOT_STATUS), 2), pci::SLOT_STATUS_PRESENCE_DETECT) << n.what;
    EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1B, fn, cap + pci::PCIE_LINK_STATUS), 2), n.link) << n.what;
    ++fn;
  }
  auto& up = machine.Pcie().Add(0x1A, 0, MakeSwitchUpstreamPort("up", 0x8086, 0x1136));
  // An upstream port has no slot, so the call must leave its Slot Status at 0.
  up.SetPresence(true);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0x1A, 0, up.FindCapability(pci::CAP_ID_PCIE) + pci::PCIE_SLOT_STATUS), 2), 0u);
}

TEST_F(PciTest, WhichFunctionsAnswer) {
  auto& host = machine.Pcie().Add(0, 0, MakeEndpoint("host bridge", 0x8086, 0x4660, 0x060000));
  auto& rp = machine.Pcie().Add(0x1C, 0, MakeRootPort("rp", 0x8086, 0x7AB8, false, 1));
  rp.SetBusNumbers(0, 1, 3);
  rp.AddChild(0, 0, MakeEndpoint("multi-function card f0", 0x8086, 0x0001, 0x020000));
  rp.AddChild(0, 1, MakeEndpoint("multi-function card f1", 0x8086, 0x0002, 0x020000));
  // AddChild accepts the function at device 3; it is the lookup that hides it later.
  rp.AddChild(3, 0, MakeEndpoint("device 3 behind a root port", 0x8086, 0x0003, 0x020000));
  machine.Pcie().Add(0x14, 2, MakeEndpoint("function 2 without function 0", 0x8086, 0x0004, 0x0C0330));
  // Despite its name, usp is the root port above the switch; the switch's upstream port is up.
  auto& usp = machine.Pcie().Add(0x1D, 0, MakeRootPort("rp2", 0x8086, 0x7AB0, false, 2));
  usp.SetBusNumbers(0, 4, 6);
  auto& up = usp.AddChild(0, 0, MakeSwitchUpstreamPort("up", 0x8086, 0x1136));
  up.SetBusNumbers(4, 5, 6);
  up.AddChild(0, 0, MakeSwitchDownstreamPort("dsp0", 0x8086, 0x1136, true, 1));
  auto& dsp2 = up.AddChild(2, 0, MakeSwitchDownstreamPort("dsp2", 0x8086, 0x1136, true, 2));
  // With ranges 4 to 6, 5 to 6 and 6 to 6 down the path, bus 6 is fully routed. The device number
  // is then the only reason why 6:1.0 stays absent.
  dsp2.SetBusNumbers(5, 6, 6);
  dsp2.AddChild(1, 0, MakeEndpoint("device 1 behind a downstream port", 0x8086, 0x0005, 0x020000));

  struct Case {
    unsigned bus, dev, fn;
    uint32_t deviceId;  // 0xFFFF: absent
  };
  const Case cases[] = {
      {1, 0, 0, 0x0001}, {1, 0, 1, 0x0002}, {1, 3, 0, 0xFFFF},  // a root port addresses only device 0
      {0, 0x14, 2, 0xFFFF},                                        // no function 0, no device
      {5, 0, 0, 0x1136}, {5, 2, 0, 0x1136},                        // a switch's internal bus has many devices
      {6, 1, 0, 0xFFFF},                                           // a downstream port addresses only device 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(machine.MmioRead(Cfg(c.bus, c.dev, c.fn, pci::DEVICE_ID), 2), c.deviceId)
        << c.bus << ":" << c.dev << "." << c.fn;
  // A function that is in the tree but hidden, such as device 3 behind the root port, would fail
  // here if it were listed, since Find does not return it.
  for (const auto& f : machine.Pcie().Enumerate())
    EXPECT_EQ(machine.Pcie().Find(f.bus, f.device, f.function), f.model) << f.model->Name();

  // Functions on the root complex's bus are integrated endpoints (type 9) without a link;
  // ports and their endpoints keep their types.
  struct TypeCase {
    const PciFunction* f;
    pci::PortType type;
  };
  // The host bridge came from MakeEndpoint like the card behind rp; being added to the root bus is
  // what changed its type. The result of Find is dereferenced in the loop, so 1:0.0 has to be
  // reachable at this point.
  for (TypeCase t : {TypeCase{&host, pci::PortType::RootComplexIntegratedEndpoint}, TypeCase{&rp, pci::PortType::RootPort},
                     TypeCase{machine.Pcie().Find(1, 0, 0), pci::PortType::Endpoint},
                     TypeCase{&up, pci::PortType::SwitchUpstream}})
    EXPECT_EQ(t.f->PcieType(), t.type) << t.f->Name();
  uint16_t cap = host.FindCapability(pci::CAP_ID_PCIE);
  EXPECT_EQ(machine.MmioRead(Cfg(0, 0, 0, cap + pci::PCIE_LINK_CAPS), 4), 0u);
}

}  // namespace
}  // namespace sim
