/*
 * Checks the simulated PCIe board by building it and reading it back from outside. One test reads
 * the default machine's configuration space through its memory-mapped window, one looks at what
 * the board data leaves in a platform, and one checks the bus numbers given to a small hand-made
 * tree. Each test builds its own clock, trace, machine or platform as needed, so no state passes
 * between them.
 */
#include "sim/board/PcieBoard.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hotplug/chipset/BoardPolicy.h"
#include "sim/platform/Platform.h"

namespace sim {
namespace {

// The member order matters: members are constructed in the order they are declared, trace takes a
// reference to clock, and machine takes references to both.
struct DefaultPcie : ::testing::Test {
  Clock clock;
  Trace trace{clock};
  Machine machine{clock, trace};
  void SetUp() override { BuildDefaultMachine(machine); }
  // Builds the address the way PCIe memory-mapped configuration space lays it out: 1 MiB per bus,
  // 32 KiB per device, 4 KiB per function. Register 0x4C of 0:1C.2 is at base + 0xE0000 + 0x2000 +
  // 0x4C = base + 0xE204C. Any nonzero seg selects the second window.
  uint32_t Cfg(unsigned seg, unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned width) {
    uint64_t base = seg ? Machine::PCIE_BASE_1 : Machine::PCIE_BASE;
    return static_cast<uint32_t>(machine.MmioRead(base + (uint64_t{bus} << 20) + (dev << 15) + (fn << 12) + reg, width));
  }
};

// Every port the hot-plug and host-router code reads: type, Port Number at 0x4C, hot-plug bit,
// presence, and the secondary bus.
TEST_F(DefaultPcie, PortsCarryTheirLinkAndSlotFields) {
  struct Case {
    unsigned seg, bus, dev, fn;
    unsigned type, portNumber;
    bool hotPlug, present;
    unsigned secondary;
  };
  const Case cases[] = {
      {0, 0, 0x1C, 0, 4, 1, true, true, 0x02},    // PCH root port 1: the discrete host router behind it
      {0, 0, 0x1C, 2, 4, 3, true, false, 0x44},   // PCH root port 3: empty hot-plug slot
      {0, 0, 0x1C, 4, 4, 5, false, true, 0x40},   // Ethernet
      {0, 0, 0x1D, 3, 4, 12, false, false, 0},
      {0, 0, 0x1A, 0, 4, 25, true, false, 0x43},  // PCH root port 25
      {0, 0, 0x01, 0, 4, 1, true, false, 0x42},   // SA root port 0:1.0
      {0, 0, 0x06, 0, 4, 2, false, true, 0x01},
      {0, 2, 0x00, 0, 5, 0, false, false, 0x03},  // switch upstream port (no slot)
      {0, 3, 0x01, 0, 6, 2, true, false, 0x13},   // switch downstream port 1
      {0, 3, 0x03, 0, 6, 4, false, false, 0x31},
      {1, 0, 0x01, 0, 4, 1, true, true, 0x01},    // root bridge 1's root port, the dock behind it
      {1, 2, 0x01, 0, 6, 2, true, false, 0x0A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seg << "/" << c.bus << ":" << c.dev << "." << c.fn);
    // A vendor ID of 0xFFFF is what PCI returns for an absent function, so the case stops here
    // instead of failing on every later field.
    ASSERT_NE(Cfg(c.seg, c.bus, c.dev, c.fn, 0, 2), 0xFFFFu);
    uint32_t cap = Cfg(c.seg, c.bus, c.dev, c.fn, pci::CAPABILITIES_PTR, 1);
    // The capability has to sit at 0x40 because the port number is read below from the fixed
    // offset 0x4C, which is this capability's Link Capabilities register at +0x0C.
    ASSERT_EQ(cap, 0x40u);
    // Bits 4-7 hold the port type: 4 is a root port, 5 a switch upstream port and 6 a switch
    // downstream port.
    EXPECT_EQ((Cfg(c.seg, c.bus, c.dev, c.fn, cap + pci::PCIE_CAPS, 2) >> 4) & 0xF, c.type);
    EXPECT_EQ(Cfg(c.seg, c.bus, c.dev, c.fn, 0x4C, 4) >> 24, c.portNumber);
    EXPECT_EQ((Cfg(c.seg, c.bus, c.dev, c.fn, cap + pci::PCIE_SLOT_CAPS, 4) & pci::SLOT_CAP_HOT_PLUG_CAPABLE) != 0, c.hotPlug);
    EXPECT_EQ((Cfg(c.seg, c.bus, c.dev, c.fn, cap + pci::PCIE_SLOT_STATUS, 2) & pci::SLOT_STATUS_PRESENCE_DETECT) != 0,
              c.present);
    EXPECT_EQ(Cfg(c.seg, c.bus, c.dev, c.fn, pci::SECONDARY_BUS, 1), c.secondary);
    // Ports offer 64-bit prefetchable windows.
    EXPECT_EQ(Cfg(c.seg, c.bus, c.dev, c.fn, pci::PREFETCHABLE_BASE, 1) & 0xF, 1u);
  }
  // The mask drops the low five bits, so any ID from 0x7A80 to 0x7A9F passes.
  EXPECT_EQ(Cfg(0, 0, 0x1F, 0, pci::DEVICE_ID, 2) & 0xFFE0, 0x7A80u);  // the 28-port variant
  EXPECT_EQ(machine.Sideband().Get((0x81 << 16) + 0x3E00, 4), 0x7654u);
}

TEST(PcieBoardTest, DefaultBoardLeavesTheVariablesHobsAndPolicies) {
  Platform platform;
  PcieBoardData data(DefaultPcieBoard());
  data.Configure(platform);
  data.InstallProtocols(platform);
  auto pch = platform.FindVariable(u"PchSetup", PCH_SETUP_VARIABLE_GUID);
  ASSERT_TRUE(pch);
  EXPECT_EQ(pch->data.size(), PCH_SETUP_VARIABLE_SIZE);
  EXPECT_EQ(pch->data[PCH_SETUP_RP_HOT_PLUG], 1);
  ASSERT_TRUE(platform.FindVariable(u"Setup", SETUP_VARIABLE_GUID));
  EXPECT_EQ(platform.FindVariable(u"SaSetup", SA_SETUP_VARIABLE_GUID)->data[SA_SETUP_PREFETCH_64], 1);
  // HostRouterInfoHob record 0: present, on chipset root port 1.
  const uint8_t* hob = static_cast<const uint8_t*>(platform.HobList());
  bool found = false;
  for (int guard = 0; guard < 256 && !found; ++guard) {
    // HOB headers are little-endian: type in bytes 0-1, length in bytes 2-3, and the length
    // includes the header.
    uint16_t type = static_cast<uint16_t>(hob[0] | hob[1] << 8), length = static_cast<uint16_t>(hob[2] | hob[3] << 8);
    // 0xFFFF ends the list. A zero length would keep the walk on the same HOB.
    if (type == 0xFFFF || length == 0) break;
    // Type 4 is a GUID extension HOB: 8 bytes of header, the 16-byte GUID, then the data. Record
    // offsets below are therefore counted from byte 24.
    if (type == 4 && std::memcmp(hob + 8, &HOST_ROUTER_INFO_HOB_GUID, 16) == 0) {
      found = true;
      EXPECT_EQ(hob[24 + 8], 1);
      EXPECT_EQ(hob[24 + 9], HOST_ROUTER_KIND_CHIPSET);
      EXPECT_EQ(hob[24 + 10], 1);
    }
    hob += length;
  }
  EXPECT_TRUE(found);
  for (const EFI_GUID& g : {SA_POLICY_PROTOCOL_GUID, HOST_ROUTER_POLICY_PROTOCOL_GUID, DISCRETE_HOST_ROUTER_POLICY_PROTOCOL_GUID})
    EXPECT_NE(platform.FindProtocol(g), nullptr);
}

TEST(PcieBoardTest, BridgesWithoutBusNumbersTakeTheNextFreeBuses) {
  Clock clock;
  Trace trace{clock};
  Machine m{clock, trace};
  PcieBoardLayout s;
  s.lpcDeviceId = 0;
  PcieNode rp{.kind = PcieNode::Kind::RootPort, .name = "rp", .device = 0x1C, .deviceId = 1};
  PcieNode up{.kind = PcieNode::Kind::SwitchUpstream, .name = "up", .deviceId = 2};
  // Each downstream port takes its own secondary bus plus three spare ones, four in all, which is
  // why the first ends at 0x27 and the second starts at 0x28.
  for (uint8_t d = 0; d < 2; ++d) {
    PcieNode dsp{.kind = PcieNode::Kind::SwitchDownstream, .name = "dsp", .device = d, .deviceId = 3, .extraBuses = 3};
    up.children.push_back(dsp);
  }
  // push_back copies the node, so a subtree must be complete before it is attached to its parent.
  rp.children.push_back(up);
  PcieNode fixed{.kind = PcieNode::Kind::RootPort, .name = "fixed", .device = 0x1D, .deviceId = 4, .secondaryBus = 0x20,
                 .subordinateBus = 0x21};
  // A numbered bridge's unnumbered children take buses inside its range.
  PcieNode inside{.kind = PcieNode::Kind::SwitchUpstream, .name = "inside", .deviceId = 5};
  inside.children.push_back(PcieNode{.kind = PcieNode::Kind::Endpoint, .name = "ep", .deviceId = 6});
  fixed.children.push_back(inside);
  // rp comes first in the list yet gets buses above 0x21, which shows that the fixed ranges are
  // set aside before free numbers are handed out.
  s.rootBridges[0] = {rp, fixed};
  BuildPcieMachine(m, s);
  struct Case {
    unsigned bus, dev, secondary, subordinate;
  };
  // rp 0x22-0x2B, up 0x23-0x2B, dsp0 0x24-0x27, dsp1 0x28-0x2B: after the fixed 0x20-0x21.
  for (Case c : {Case{0, 0x1C, 0x22, 0x2B}, Case{0x22, 0, 0x23, 0x2B}, Case{0x23, 0, 0x24, 0x27}, Case{0x23, 1, 0x28, 0x2B},
                 Case{0, 0x1D, 0x20, 0x21}, Case{0x20, 0, 0x21, 0x21}}) {
    // A bridge is looked up on its parent's secondary bus: up answers at bus 0x22 and inside at
    // bus 0x20.
    PciFunction* f = m.Pcie().Find(static_cast<uint8_t>(c.bus), static_cast<uint8_t>(c.dev), 0);
    ASSERT_NE(f, nullptr) << c.bus << ":" << c.dev;
    EXPECT_EQ(f->Get(pci::SECONDARY_BUS, 1), c.secondary) << c.bus << ":" << c.dev;
    EXPECT_EQ(f->Get(pci::SUBORDINATE_BUS, 1), c.subordinate) << c.bus << ":" << c.dev;
  }
}

}  // namespace
}  // namespace sim
