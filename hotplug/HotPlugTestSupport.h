// What the hot-plug driver's tests share: a platform and a machine built from a PCIe board
// description, the driver started on them, and a decoder of the padding descriptors written
// from the ACPI resource-descriptor layout (not from the driver's own structures).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hotplug/HotPlug.h"
#include "hotplug/HotPlugProtocol.h"
#include "sim/board/PcieBoard.h"
#include "sim/platform/PlatformFixture.h"
#include "support/hw/HwAccess.h"

namespace hotplug_test {

// An ACPI QWORD Address Space Descriptor: tag 0x8A, 16-bit length 43, resource type, general
// flags, type-specific flags, then granularity, minimum, maximum, translation offset and length
// (64 bits each, little-endian).
struct Qword {
  uint8_t type = 0, generalFlags = 0, typeFlags = 0;
  uint64_t granularity = 0, minimum = 0, maximum = 0, translation = 0, length = 0;
  bool operator==(const Qword&) const = default;
};

inline void PrintTo(const Qword& q, std::ostream* o) {
  *o << "{type " << int(q.type) << " flags " << int(q.generalFlags) << "/" << int(q.typeFlags) << std::hex << " gran 0x"
     << q.granularity << " min 0x" << q.minimum << " max 0x" << q.maximum << " tra 0x" << q.translation << " len 0x"
     << q.length << std::dec << "}";
}

inline uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The four descriptors of a padding list: bus, memory, prefetchable memory, I/O, then the end
// tag (0x79 and its checksum byte, 0). Any deviation from the layout fails the test.
inline std::vector<Qword> DecodePadding(const void* list) {
  std::vector<Qword> out;
  const auto* p = static_cast<const uint8_t*>(list);
  for (int i = 0; i < 4; ++i, p += 46) {
    EXPECT_EQ(p[0], 0x8A) << "descriptor " << i;
    EXPECT_EQ(p[1] | (p[2] << 8), 43) << "descriptor " << i;
    Qword q;
    q.type = p[3];
    q.generalFlags = p[4];
    q.typeFlags = p[5];
    q.granularity = Le64(p + 6);
    q.minimum = Le64(p + 14);
    q.maximum = Le64(p + 22);
    q.translation = Le64(p + 30);
    q.length = Le64(p + 38);
    out.push_back(q);
  }
  EXPECT_EQ(p[0], 0x79);
  EXPECT_EQ(p[1], 0x00);
  return out;
}

// The descriptors a padding of these values must give.
struct Expected {
  uint64_t busLength, memLength, memMax, pmemLength, pmemMax, ioLength;
  uint64_t pmemGranularity = 32;
};
inline std::vector<Qword> Descriptors(const Expected& e) {
  return {Qword{2, 0, 0, 0, 0, 0, 0, e.busLength}, Qword{0, 0, 0, 32, 0, e.memMax, 0, e.memLength},
          Qword{0, 0, 6, e.pmemGranularity, 0, e.pmemMax, 0, e.pmemLength}, Qword{1, 0, 0, 0, 0, 1, 0, e.ioLength}};
}

// A board with nothing enabled: an LPC bridge of the 28-port variant and its sideband maps.
inline sim::PcieBoardLayout EmptyBoard(uint16_t lpcDeviceId = 0x7A83) {
  sim::PcieBoardLayout s;
  s.lpcDeviceId = lpcDeviceId;
  for (uint64_t id = 0x80; id <= 0x86; ++id) {
    s.sideband.push_back({(id << 16) + 0x3E00, id % 2 == 0 ? 0x00003210u : 0x00007654u});
    s.sideband.push_back({(id << 16) + 0x0000, id % 2 == 0 ? 0x00003210u : 0x00007654u});
  }
  return s;
}

inline sim::PcieNode RootPort(uint8_t dev, uint8_t fn, uint8_t portNumber, bool hotPlug) {
  sim::PcieNode n;
  n.kind = sim::PcieNode::Kind::RootPort;
  n.name = "root port " + std::to_string(dev) + "." + std::to_string(fn);
  n.device = dev;
  n.function = fn;
  n.deviceId = 0x7AB8;
  n.port.portNumber = portNumber;
  n.port.hotPlug = hotPlug;
  return n;
}
inline sim::PcieNode SwitchPort(sim::PcieNode::Kind kind, uint8_t dev, bool hotPlug) {
  sim::PcieNode n;
  n.kind = kind;
  n.name = kind == sim::PcieNode::Kind::SwitchUpstream ? "upstream" : "downstream " + std::to_string(dev);
  n.device = dev;
  n.deviceId = 0x1136;
  n.port.hotPlug = hotPlug;
  n.extraBuses = kind == sim::PcieNode::Kind::SwitchDownstream ? 2 : 0;
  return n;
}

class HotPlugFixture : public sim::PlatformTest {
 protected:
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::PcieBoardData> data;
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL* hp = nullptr;
  EFI_STATUS started = EFI_NOT_STARTED;

  sim::Machine& machine() { return *machine_; }
  void SetUp() override { Fresh(); }
  void TearDown() override {
    HwBind(&gNativeHwAccess);
    machine_.reset();
  }

  // A new platform and machine (the machine runs on the platform's clock), nothing on them yet.
  void Fresh() {
    machine_.reset();
    data.reset();
    hp = nullptr;
    Renew();
    machine_ = std::make_unique<sim::Machine>(platform().clock(), platform().trace());
    HwBind(machine_->Table());
  }
  // Builds the board and starts the driver on it.
  void Start(const sim::PcieBoardLayout& topology) {
    Board(topology);
    StartDriver();
  }
  void Board(const sim::PcieBoardLayout& topology) {
    sim::BuildPcieMachine(machine(), topology);
    data = std::make_unique<sim::PcieBoardData>(topology);
    data->Configure(platform());
    data->InstallProtocols(platform());
  }
  void StartDriver() {
    started = HotPlugPolicyDriverEntry(nullptr, platform().SystemTable());
    hp = static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL*>(platform().FindProtocol(EFI_PCI_HOT_PLUG_INIT_PROTOCOL_GUID));
  }
  void SetVariable(const char16_t* name, const EFI_GUID& guid, std::vector<uint8_t> bytes) {
    platform().SetVariable(name, guid, 7, std::move(bytes));
  }
};

}  // namespace hotplug_test
