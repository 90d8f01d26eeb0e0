/*
 * Describes a board's PCI Express side as plain data, then turns that data into a simulated
 * machine and into the tables drivers read. The byte builders fill zeroed buffers that
 * DefaultPcieBoard() stores in a PcieBoardLayout beside its tree of ports and endpoints.
 * BuildPcieMachine() walks the tree, creating each function and numbering buses depth first, and
 * writes the sideband registers. PcieBoardData takes the remaining fields: Configure() publishes
 * variables and HOBs, while the protocol tables stay in buffers the object owns, so it has to
 * outlive whoever uses those interfaces.
 */
#include "sim/board/PcieBoard.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hotplug/chipset/BoardPolicy.h"
#include "sim/platform/Platform.h"

namespace sim {

namespace {

constexpr uint16_t INTEL = 0x8086;
constexpr uint32_t VARIABLE_ATTRIBUTES = 0x7;  // non-volatile, boot-service and runtime access

// Little-endian, as the drivers read it. The checked at() makes an offset beyond the buffer throw
// instead of growing it or writing past its end.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

// The vendor ID stays at PcieNode's Intel default, so ports of another vendor set it afterwards,
// as the dock switch does. A secondary of 0 leaves the numbering to Populate().
PcieNode Port(PcieNode::Kind kind, std::string name, uint8_t dev, uint8_t fn, uint16_t id, pci::PortConfig port,
              uint8_t secondary = 0, uint8_t subordinate = 0) {
  PcieNode n;
  n.kind = kind;
  n.name = std::move(name);
  n.device = dev;
  n.function = fn;
  n.deviceId = id;
  n.port = port;
  n.secondaryBus = secondary;
  n.subordinateBus = subordinate;
  return n;
}

// Kind, device and function keep their defaults, so the result is an endpoint at device 0,
// function 0 of the bus it is placed on.
PcieNode Endpoint(std::string name, uint16_t vendor, uint16_t id, uint32_t classCode) {
  PcieNode n;
  n.name = std::move(name);
  n.vendorId = vendor;
  n.deviceId = id;
  n.classCode = classCode;
  return n;
}

pci::PortConfig Link(uint8_t portNumber, uint16_t slotNumber, bool hotPlug, uint8_t speed = 4, uint8_t width = 4) {
  pci::PortConfig c;
  c.portNumber = portNumber;
  c.slotNumber = slotNumber;
  c.hotPlug = hotPlug;
  c.maxLinkSpeed = speed;
  c.maxLinkWidth = width;
  return c;
}

}  // namespace

// Pairs are applied in order, so a later one overwrites an earlier one where they overlap.
std::vector<uint8_t> VariableBytes(size_t size, const std::vector<std::pair<size_t, std::vector<uint8_t>>>& bytes) {
  std::vector<uint8_t> v(size, 0);
  for (const auto& [offset, data] : bytes) {
    // Comparing against the space left, rather than adding offset and length, cannot wrap around.
    // With size 10 and offset 8, two bytes fit and three throw.
    if (offset > size || data.size() > size - offset) throw std::invalid_argument("variable bytes beyond its size");
    std::copy(data.begin(), data.end(), v.begin() + static_cast<ptrdiff_t>(offset));
  }
  return v;
}

std::vector<uint8_t> ConfigBlock(size_t size) { return std::vector<uint8_t>(std::max<size_t>(size, 24), 0); }

// Lays the blocks end to end after a 36-byte header, so a reader finds the next block by adding
// the current one's size field. Blocks of 48 and 24 bytes give a table of 36 + 48 + 24 = 108
// bytes, with 108 at offset 2 and the count 2 at offset 30.
std::vector<uint8_t> ConfigBlockTable(const std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>>& blocks) {
  std::vector<uint8_t> t(36, 0);
  for (const auto& [guid, bytes] : blocks) {
    // Works on a copy, since the size and GUID fields are overwritten whatever the caller put
    // there. Padding to 24 bytes first keeps the GUID write at offsets 8 to 23 inside the block.
    std::vector<uint8_t> b = bytes;
    if (b.size() < 24) b.resize(24, 0);
    Put16(b, 2, static_cast<uint16_t>(b.size()));
    std::memcpy(&b[8], &guid, sizeof guid);
    t.insert(t.end(), b.begin(), b.end());
  }
  // This also covers the narrowing casts: a block too long for its own 16-bit size field makes the
  // table too long as well, and with at least 24 bytes per block the count fits whenever the total
  // does.
  if (t.size() > 0xFFFF) throw std::invalid_argument("configuration-block table over 64 KiB");
  Put16(t, 2, static_cast<uint16_t>(t.size()));
  Put16(t, 30, static_cast<uint16_t>(blocks.size()));
  return t;
}

void PutPaddingRecord(std::vector<uint8_t>& b, size_t at, const PaddingRecordValues& v) {
  b.at(at + PADDING_RECORD_BUS_COUNT) = v.busCount;
  b.at(at + PADDING_RECORD_MEM_ALIGN) = v.memAlign;
  Put16(b, at + PADDING_RECORD_MEM_SIZE, v.memSize);
  Put16(b, at + PADDING_RECORD_PMEM_SIZE, v.pmemSize);
  b.at(at + PADDING_RECORD_PMEM_ALIGN) = v.pmemAlign;
}

// The data has its full size even when no router is present; an absent record is marked by a zero
// first byte, though its kind and root port are still copied.
std::vector<uint8_t> HostRouterInfoHobData(const std::array<HostRouterRecord, 2>& records) {
  std::vector<uint8_t> d(HOST_ROUTER_RECORD_OFFSET + HOST_ROUTER_RECORDS * HOST_ROUTER_RECORD_SIZE, 0);
  for (size_t r = 0; r < records.size(); ++r) {
    size_t at = HOST_ROUTER_RECORD_OFFSET + r * HOST_ROUTER_RECORD_SIZE;
    d[at] = records[r].present ? 1 : 0;
    d[at + 1] = records[r].kind;
    d[at + 2] = records[r].rootPort;
  }
  return d;
}

// The block ends eight bytes after the start of the hot-plug array: the four enables, then four
// zero bytes. The 48-byte block in front puts this one at table offset 36 + 48 = 84, so a driver
// has to search by GUID to reach it.
std::vector<uint8_t> SaPolicyTableBytes(const std::array<uint8_t, 4>& hotPlug) {
  std::vector<uint8_t> block = ConfigBlock(SA_PCIE_CONFIG_HOT_PLUG + 8);
  std::copy(hotPlug.begin(), hotPlug.end(), block.begin() + SA_PCIE_CONFIG_HOT_PLUG);
  // Another block before it, as the policy code lays out several.
  return ConfigBlockTable({{EFI_GUID{0x8A4C1C2D, 0x0B6E, 0x4D5A, {0x9C, 0x11, 0x52, 0x3E, 0x70, 0x44, 0x0F, 0x10}}, ConfigBlock(48)},
                           {SA_PCIE_CONFIG_BLOCK_GUID, block}});
}

std::vector<uint8_t> HostRouterPolicyTableBytes(const std::array<PaddingRecordValues, 4>& ports) {
  std::vector<uint8_t> block = ConfigBlock(INTEGRATED_HR_PADDING + INTEGRATED_HR_PORTS * PADDING_RECORD_SIZE);
  for (size_t p = 0; p < ports.size(); ++p) PutPaddingRecord(block, INTEGRATED_HR_PADDING + p * PADDING_RECORD_SIZE, ports[p]);
  return ConfigBlockTable({{INTEGRATED_HOST_ROUTER_BLOCK_GUID, block}});
}

// Unlike the two policy tables above, this is a flat structure with no block headers or GUIDs; the
// records sit at fixed offsets from its start.
std::vector<uint8_t> DiscreteHostRouterPolicyBytes(const std::array<PaddingRecordValues, 2>& routers) {
  std::vector<uint8_t> b(DISCRETE_HR_POLICY_SIZE, 0);
  b[0] = 1;  // revision
  for (size_t r = 0; r < routers.size(); ++r) PutPaddingRecord(b, DISCRETE_HR_PADDING + r * PADDING_RECORD_SIZE, routers[r]);
  return b;
}

std::vector<uint8_t> AdditionalRootPortHobData(const std::vector<std::array<uint8_t, 4>>& entries) {
  std::vector<uint8_t> d(ADDITIONAL_ROOT_PORTS * ADDITIONAL_ROOT_PORT_ENTRY_SIZE, 0);
  // Entries beyond the array's capacity are dropped without an error. Slots not filled stay zero,
  // which reads as not enabled.
  for (size_t i = 0; i < entries.size() && i < ADDITIONAL_ROOT_PORTS; ++i)
    std::copy(entries[i].begin(), entries[i].end(), d.begin() + static_cast<ptrdiff_t>(i * ADDITIONAL_ROOT_PORT_ENTRY_SIZE));
  return d;
}

// Only builds a description and touches no machine or platform. Each call returns a fresh layout,
// so a caller can alter its own before building from it.
PcieBoardLayout DefaultPcieBoard() {
  using K = PcieNode::Kind;
  PcieBoardLayout s;
  s.lpcDeviceId = 0x7A83;  // masked 0x7A80: the 28-root-port chipset variant
  // Root-port function maps in the PCH private configuration space: each port ID's register has
  // one 4-bit field per root port of its group, the low 3 bits being the PCI function.
  for (uint64_t portId = 0x80; portId <= 0x86; ++portId) {
    // Each field holds its port's own function number, so nothing is remapped. An even port ID
    // covers functions 0 to 3 and the odd one after it 4 to 7: for 0x81, the third field of 0x7654
    // is 6. Seven port IDs with four fields each make the 28 root ports.
    uint32_t map = portId % 2 == 0 ? 0x00003210 : 0x00007654;
    s.sideband.push_back({(portId << 16) + 0x3E00, map});
    s.sideband.push_back({(portId << 16) + 0x0000, map});
  }

  auto& rb0 = s.rootBridges[0];
  // Processor (SA) root ports: 0:1.0, a hot-plug slot left empty; 0:6.0 with an NVMe drive.
  rb0.push_back(Port(K::RootPort, "SA root port 0:1.0", 0x01, 0, 0x460D, Link(1, 1, true, 5, 16), 0x42, 0x42));
  auto peg = Port(K::RootPort, "SA root port 0:6.0", 0x06, 0, 0x464D, Link(2, 8, false, 4, 4), 0x01, 0x01);
  peg.children.push_back(Endpoint("NVMe drive (CPU attached)", 0x144D, 0xA80A, 0x010802));
  rb0.push_back(std::move(peg));

  // PCH root ports: eight on device 0x1C, four on 0x1D, with Port Numbers 1 to 12. Root port 1
  // (0:1C.0) is a hot-plug port with a discrete host router behind it (a switch whose four
  // downstream ports are two hot-plug slots and two fixed ones); root port 3 (0:1C.2) is an empty
  // hot-plug slot; root port 5 (0:1C.4) has a network controller, root port 9 (0:1D.0) an NVMe
  // drive.
  for (uint8_t f = 0; f < 8; ++f) {
    bool hotPlug = f == 0 || f == 2;
    auto rp = Port(K::RootPort, "PCH root port " + std::to_string(f + 1), 0x1C, f, static_cast<uint16_t>(0x7AB8 + f),
                   Link(static_cast<uint8_t>(f + 1), static_cast<uint16_t>(f + 1), hotPlug, 4, f == 0 ? 4 : 1));
    if (f == 0) {
      rp.secondaryBus = 0x02;
      rp.subordinateBus = 0x3F;
      auto usp = Port(K::SwitchUpstream, "discrete host router (switch upstream port)", 0, 0, 0x1136, Link(0, 0, false), 0x03,
                      0x3F);
      for (uint8_t d = 0; d < 4; ++d) {
        // The ranges come out as 0x04-0x12, 0x13-0x21, 0x22-0x30 and 0x31-0x3F, so the last ends
        // exactly at the upstream port's subordinate bus. Changing the count or the spacing means
        // changing 0x3F on both bridges above too.
        uint8_t sec = static_cast<uint8_t>(0x04 + d * 15);  // fifteen buses each, inside 0x03-0x3F
        usp.children.push_back(Port(K::SwitchDownstream, "switch downstream port " + std::to_string(d), d, 0, 0x1136,
                                    Link(static_cast<uint8_t>(d + 1), static_cast<uint16_t>(0x20 + d), d < 2), sec,
                                    static_cast<uint8_t>(sec + 14)));
      }
      rp.children.push_back(std::move(usp));
    }
    // The empty slot needs explicit numbers: with a secondary of 0 and no children, Populate()
    // would leave the port without any bus for a card added later. The other ports with nothing
    // behind them are left that way.
    if (f == 2) rp.secondaryBus = rp.subordinateBus = 0x44;
    if (f == 4) {
      rp.secondaryBus = rp.subordinateBus = 0x40;
      rp.children.push_back(Endpoint("Ethernet controller", INTEL, 0x125C, 0x020000));
    }
    rb0.push_back(std::move(rp));
  }
  for (uint8_t f = 0; f < 4; ++f) {
    auto rp = Port(K::RootPort, "PCH root port " + std::to_string(f + 9), 0x1D, f, static_cast<uint16_t>(0x7AB0 + f),
                   Link(static_cast<uint8_t>(f + 9), static_cast<uint16_t>(f + 9), false, 4, f == 0 ? 4 : 1));
    if (f == 0) {
      rp.secondaryBus = rp.subordinateBus = 0x41;
      rp.children.push_back(Endpoint("NVMe drive (PCH attached)", 0x144D, 0xA808, 0x010802));
    }
    rb0.push_back(std::move(rp));
  }
  // PCH root port 25 (0:1A.0, Port Number 25): a hot-plug slot that PchSetup's enables do not
  // reach; the earlier boot phase lists it in AdditionalRootPortHob.
  rb0.push_back(Port(K::RootPort, "PCH root port 25", 0x1A, 0, 0x7AC8, Link(25, 25, true, 4, 4), 0x43, 0x43));

  // Root bridge 1 (PCI segment 1): one root port with a hot-plug slot, a dock's switch behind it.
  auto& rb1 = s.rootBridges[1];
  // Sits at 0:0.0 by Endpoint()'s defaults. Bus numbers on this root bridge may repeat those of
  // root bridge 0, because each has a PCI segment of its own.
  PcieNode host1 = Endpoint("root bridge 1 host bridge", INTEL, 0x09A2, 0x060000);
  rb1.push_back(host1);
  auto rb1rp = Port(K::RootPort, "root bridge 1 root port", 0x01, 0, 0x09A4, Link(1, 0x30, true), 0x01, 0x10);
  auto dock = Port(K::SwitchUpstream, "dock switch upstream port", 0, 0, 0x8724, Link(0, 0, false), 0x02, 0x10);
  dock.vendorId = 0x10B5;
  // Seven buses each: 0x03-0x09 and 0x0A-0x10, filling the dock switch's range to its end.
  for (uint8_t d = 0; d < 2; ++d) {
    auto dsp = Port(K::SwitchDownstream, "dock downstream port " + std::to_string(d), d, 0, 0x8724,
                    Link(static_cast<uint8_t>(d + 1), static_cast<uint16_t>(0x31 + d), true), static_cast<uint8_t>(0x03 + d * 7),
                    static_cast<uint8_t>(0x09 + d * 7));
    dsp.vendorId = 0x10B5;
    dock.children.push_back(std::move(dsp));
  }
  rb1rp.children.push_back(std::move(dock));
  rb1.push_back(std::move(rb1rp));

  // Setup: the discrete host-router padding applies to discrete host router 0.
  s.setup = VariableBytes(SETUP_VARIABLE_SIZE, {{SETUP_DISCRETE_HR_OVERRIDE, {1, 0}}, {SETUP_DISCRETE_HR_ENABLE, {1, 0}}});
  // SaSetup: processor root port 0's bus count, memory and I/O; 64-bit prefetchable windows.
  s.saSetup = VariableBytes(SA_SETUP_VARIABLE_SIZE, {{SA_SETUP_RP_BUS_COUNT, {16}},
                                                     {SA_SETUP_RP_MEM_SIZE, {64, 0}},
                                                     {SA_SETUP_RP_IO_SIZE, {4}},
                                                     {SA_SETUP_PREFETCH_64, {1}}});
  // PchSetup: hot-plug on root ports 1 and 3 (numbers 0 and 2 counted from 0), and the padding of
  // root ports 1, 3 and 25.
  s.pchSetup = VariableBytes(PCH_SETUP_VARIABLE_SIZE, {{PCH_SETUP_RP_HOT_PLUG + 0, {1}},
                                                       {PCH_SETUP_RP_HOT_PLUG + 2, {1}},
                                                       {PCH_SETUP_RP_BUS_COUNT + 0, {32}},
                                                       {PCH_SETUP_RP_BUS_COUNT + 2, {5}},
                                                       {PCH_SETUP_RP_BUS_COUNT + 24, {8}},
                                                       {PCH_SETUP_RP_MEM_SIZE + 0, {0, 1}},  // 256 MiB
                                                       {PCH_SETUP_RP_MEM_SIZE + 4, {10, 0}},
                                                       {PCH_SETUP_RP_MEM_SIZE + 48, {32, 0}},
                                                       {PCH_SETUP_RP_IO_SIZE + 0, {8}},
                                                       {PCH_SETUP_RP_IO_SIZE + 2, {4}}});
  // The discrete host router sits on chipset root port 1.
  s.hostRouterInfoHob = HostRouterInfoHobData({HostRouterRecord{true, HOST_ROUTER_KIND_CHIPSET, 1}, HostRouterRecord{}});
  // One entry: enabled, device 0x1A, function 0, reserved.
  s.additionalRootPortHob = AdditionalRootPortHobData({{1, 0x1A, 0, 0}});
  // The SA policy makes processor root port 0:1.0 a hot-plug controller.
  s.saPolicyTable = SaPolicyTableBytes({1, 0, 0, 0});
  PaddingRecordValues integrated{.busCount = 42, .memAlign = 22, .memSize = 194, .pmemSize = 448, .pmemAlign = 28};
  s.hostRouterPolicyTable = HostRouterPolicyTableBytes({integrated, integrated, integrated, integrated});
  s.discreteHostRouterPolicy = DiscreteHostRouterPolicyBytes(
      {PaddingRecordValues{.busCount = 43, .memAlign = 22, .memSize = 352, .pmemSize = 544, .pmemAlign = 28},
       PaddingRecordValues{.busCount = 43, .memAlign = 22, .memSize = 352, .pmemSize = 544, .pmemAlign = 28}});
  return s;
}

namespace {

// Creates the function alone; children and bus numbers are Populate()'s work. The port
// configuration matters only for the three bridge kinds and the class code only for endpoints.
std::unique_ptr<PciFunction> MakeNode(const PcieNode& n) {
  switch (n.kind) {
    case PcieNode::Kind::RootPort: return MakeRootPort(n.name, n.vendorId, n.deviceId, n.port);
    case PcieNode::Kind::SwitchUpstream: return MakeSwitchUpstreamPort(n.name, n.vendorId, n.deviceId, n.port);
    case PcieNode::Kind::SwitchDownstream: return MakeSwitchDownstreamPort(n.name, n.vendorId, n.deviceId, n.port);
    case PcieNode::Kind::Endpoint: break;
  }
  return MakeEndpoint(n.name, n.vendorId, n.deviceId, n.classCode);
}

// Builds the node's children behind `bridge` (on its secondary bus) and sets its bus numbers.
void Populate(PciFunction& bridge, const PcieNode& n, uint8_t bus, unsigned& nextBus) {
  // Children of an endpoint would otherwise vanish from the machine without notice, so such a
  // layout is rejected.
  if (n.kind == PcieNode::Kind::Endpoint) {
    if (!n.children.empty()) throw std::invalid_argument(n.name + ": an endpoint has nothing behind it");
    return;
  }
  unsigned secondary = n.secondaryBus;
  if (secondary == 0 && n.children.empty() && n.extraBuses == 0) return;  // nothing needs a bus: left unassigned
  if (secondary == 0) secondary = nextBus;
  // Catches both an explicit number that is not above the parent's bus and an automatic one after
  // bus 255 has been used up.
  if (secondary <= bus || secondary > 255) throw std::invalid_argument(n.name + ": no bus number left for it");
  // Children without numbers of their own take the buses after this bridge's secondary bus.
  unsigned next = n.secondaryBus ? secondary + 1 : std::max(nextBus, secondary + 1);
  // All children share `next`, which each recursive call moves past the buses it took, so sibling
  // ranges do not overlap when numbered automatically.
  for (const PcieNode& c : n.children) {
    PciFunction& child = bridge.AddChild(c.device, c.function, MakeNode(c));
    Populate(child, c, static_cast<uint8_t>(secondary), next);
  }
  // With secondary 5, one child bridge taking bus 6 and extraBuses 2, `next` is 7 here, the
  // subordinate is 7 - 1 + 2 = 8, and the caller's nextBus becomes 9. Explicit subordinates are
  // used as given. The numbers are written last because the range is known only once the children
  // are placed.
  unsigned subordinate = n.secondaryBus ? n.subordinateBus : std::min(255u, next - 1 + n.extraBuses);
  nextBus = std::max(nextBus, subordinate + 1);
  bridge.SetBusNumbers(bus, static_cast<uint8_t>(secondary), static_cast<uint8_t>(subordinate));
}

}  // namespace

// Numbering starts at bus 1 on every call, whatever the segment already holds, so a bridge added
// beside others needs explicit bus numbers to keep clear of theirs.
PciFunction& AddPcieNode(PciSegment& segment, const PcieNode& node) {
  unsigned nextBus = 1;
  PciFunction& f = segment.Add(node.device, node.function, MakeNode(node));
  Populate(f, node, 0, nextBus);
  return f;
}

void BuildPcieMachine(Machine& m, const PcieBoardLayout& topology) {
  for (unsigned r = 0; r < 2; ++r) {
    // Bridges given no bus numbers take the buses after every explicitly numbered one.
    unsigned nextBus = 1;
    // Looks only at the functions on bus 0. In the default layout the highest subordinate on root
    // bridge 0 is 0x44, so automatic numbers there would start at 0x45.
    for (const PcieNode& n : topology.rootBridges[r])
      if (n.secondaryBus) nextBus = std::max<unsigned>(nextBus, n.subordinateBus + 1u);
    for (const PcieNode& n : topology.rootBridges[r]) {
      PciFunction& f = m.Pcie(r).Add(n.device, n.function, MakeNode(n));
      Populate(f, n, 0, nextBus);
    }
  }
  if (topology.lpcDeviceId) m.Pcie(0).Add(0x1F, 0, MakeEndpoint("LPC/eSPI bridge", INTEL, topology.lpcDeviceId, 0x060100));
  for (const auto& [offset, value] : topology.sideband) {
    // The whole 32-bit register has to lie in the window, so the last usable offset is
    // SIDEBAND_SIZE - 4.
    if (offset + 4 > Machine::SIDEBAND_SIZE) throw std::invalid_argument("sideband register beyond the window");
    m.Sideband().Set32(offset, value);
  }
}

PcieBoardData::PcieBoardData(const PcieBoardLayout& topology) : topology_(topology) {
  auto add = [&](const char* name, const EFI_GUID& guid, const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes) return;
    // Rounds up to whole words and adds a zero word: 14 bytes take 2 + 1 words, 24 bytes in all.
    // Even an empty table thus has storage and a valid address.
    Interface i{name, guid, std::vector<uint64_t>((bytes->size() + 7) / 8 + 1, 0)};
    std::memcpy(i.words.data(), bytes->data(), bytes->size());
    interfaces_.push_back(std::move(i));
  };
  add("SaPolicyTable", SA_POLICY_PROTOCOL_GUID, topology.saPolicyTable);
  add("HostRouterPolicyTable", HOST_ROUTER_POLICY_PROTOCOL_GUID, topology.hostRouterPolicyTable);
  add("DiscreteHostRouterPolicy", DISCRETE_HOST_ROUTER_POLICY_PROTOCOL_GUID, topology.discreteHostRouterPolicy);
}

// Reads the copy of the layout made at construction, so later changes to the caller's layout have
// no effect. Fields without a value create nothing, which lets a layout model a board that lacks
// that variable or HOB.
void PcieBoardData::Configure(Platform& p) const {
  if (topology_.setup) p.SetVariable(u"Setup", SETUP_VARIABLE_GUID, VARIABLE_ATTRIBUTES, *topology_.setup);
  if (topology_.saSetup) p.SetVariable(u"SaSetup", SA_SETUP_VARIABLE_GUID, VARIABLE_ATTRIBUTES, *topology_.saSetup);
  if (topology_.pchSetup) p.SetVariable(u"PchSetup", PCH_SETUP_VARIABLE_GUID, VARIABLE_ATTRIBUTES, *topology_.pchSetup);
  if (topology_.hostRouterInfoHob) p.AddGuidHob(HOST_ROUTER_INFO_HOB_GUID, *topology_.hostRouterInfoHob);
  if (topology_.additionalRootPortHob) p.AddGuidHob(ADDITIONAL_ROOT_PORT_HOB_GUID, *topology_.additionalRootPortHob);
}

// The entries point into this object's own word buffers, not to copies: they dangle once it is
// destroyed, and a write through one shows up in later calls.
std::vector<BoardProtocol> PcieBoardData::Protocols() {
  std::vector<BoardProtocol> out;
  for (Interface& i : interfaces_) out.push_back({i.name, i.guid, i.words.data(), ""});
  return out;
}

// Installs the same interfaces Protocols() lists, so use either this or that list for a given
// boot, not both.
void PcieBoardData::InstallProtocols(Platform& p) {
  for (const BoardProtocol& b : Protocols()) p.InstallProtocol(b.guid, b.interface);
}

}  // namespace sim
