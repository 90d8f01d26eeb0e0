// The board's PCI Express side as data: the chipset's LPC/eSPI device ID and sideband root-port
// function maps, the ports, switches and endpoints of both root bridges, and what the earlier
// boot phases and policy code leave for the drivers (the Setup, SaSetup and PchSetup variables,
// HostRouterInfoHob, AdditionalRootPortHob, SaPolicyTable, HostRouterPolicyTable and
// DiscreteHostRouterPolicy). The default board is one such description; tests and
// `dxesim hotplug --topology` build others.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/DefaultBoard.h"
#include "sim/machine/Machine.h"

namespace sim {

class Platform;

// One function of the topology, with what sits behind it when it is a bridge.
struct PcieNode {
  enum class Kind { RootPort, SwitchUpstream, SwitchDownstream, Endpoint };
  Kind kind = Kind::Endpoint;
  std::string name;
  uint8_t device = 0, function = 0;
  uint16_t vendorId = 0x8086, deviceId = 0;
  uint32_t classCode = 0;  // endpoints; bridges are PCI-to-PCI bridges (0x060400)
  pci::PortConfig port;    // ports: link, slot and window decode
  // Bridges: bus numbers as the earlier boot phases assigned them; secondary 0 = assign the
  // next free bus, with the subordinate the highest bus below (plus extraBuses), or leave the
  // bridge unassigned (0, 0) when nothing is behind it and no extra buses are asked for.
  uint8_t secondaryBus = 0, subordinateBus = 0, extraBuses = 0;
  std::vector<PcieNode> children;
};

// The padding values of one host-router PaddingRecord.
struct PaddingRecordValues {
  uint8_t busCount = 0, memAlign = 0;
  uint16_t memSize = 0, pmemSize = 0;
  uint8_t pmemAlign = 0;
};
// One HostRouterInfoHob record.
struct HostRouterRecord {
  bool present = false;
  uint8_t kind = 0;      // 1 chipset root port, 2 processor root port
  uint8_t rootPort = 0;  // counted from 1
};

struct PcieBoardLayout {
  uint16_t lpcDeviceId = 0x7A83;  // LPC/eSPI bridge (0:1F.0); 0 = no bridge
  // Sideband registers (offset in the 0xE0000000 window, 32-bit value): the root-port function maps.
  std::vector<std::pair<uint64_t, uint32_t>> sideband;
  std::array<std::vector<PcieNode>, 2> rootBridges;  // functions on bus 0 of root bridge 0 and 1
  // Whole variable contents; none = the variable does not exist.
  std::optional<std::vector<uint8_t>> setup, saSetup, pchSetup;
  // GUID HOB data; none = no such HOB.
  std::optional<std::vector<uint8_t>> hostRouterInfoHob, additionalRootPortHob;
  // Protocol interfaces (their bytes); none = not installed.
  std::optional<std::vector<uint8_t>> saPolicyTable, hostRouterPolicyTable, discreteHostRouterPolicy;
};

// The default board's PCI Express side.
PcieBoardLayout DefaultPcieBoard();

// Builders of the bytes the drivers read.
// A variable of `size` zero bytes with `bytes` written at their offsets.
std::vector<uint8_t> VariableBytes(size_t size, const std::vector<std::pair<size_t, std::vector<uint8_t>>>& bytes);
// A configuration-block table: each block is {GUID, block bytes}; the block's size and GUID
// fields (offsets 2 and 8) are filled in, the table's size and count too.
std::vector<uint8_t> ConfigBlockTable(const std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>>& blocks);
// A block of `size` bytes (at least its 24-byte header).
std::vector<uint8_t> ConfigBlock(size_t size);
void PutPaddingRecord(std::vector<uint8_t>& bytes, size_t offset, const PaddingRecordValues& values);
std::vector<uint8_t> HostRouterInfoHobData(const std::array<HostRouterRecord, 2>& records);
// SaPolicyTable with an SaPcieConfigBlock giving the four processor root ports' hot-plug enables.
std::vector<uint8_t> SaPolicyTableBytes(const std::array<uint8_t, 4>& hotPlug);
// HostRouterPolicyTable with an IntegratedHostRouterBlock of four PaddingRecords.
std::vector<uint8_t> HostRouterPolicyTableBytes(const std::array<PaddingRecordValues, 4>& ports);
std::vector<uint8_t> DiscreteHostRouterPolicyBytes(const std::array<PaddingRecordValues, 2>& routers);
// AdditionalRootPortHob data: up to four {enabled, device, function, reserved} entries.
std::vector<uint8_t> AdditionalRootPortHobData(const std::vector<std::array<uint8_t, 4>>& entries);

// Adds the LPC/eSPI bridge, the sideband registers and the topology of both root bridges.
void BuildPcieMachine(Machine& machine, const PcieBoardLayout& topology);
PciFunction& AddPcieNode(PciSegment& segment, const PcieNode& node);

// The protocol interfaces of a topology, kept for the life of the boot. Configure() writes the
// variables and HOBs (before any driver runs); Protocols() lists the interfaces for the boot to
// install, InstallProtocols() installs them at once.
class PcieBoardData {
 public:
  explicit PcieBoardData(const PcieBoardLayout& topology);
  void Configure(Platform& platform) const;
  std::vector<BoardProtocol> Protocols();
  void InstallProtocols(Platform& platform);

 private:
  // Kept in 8-byte words so that every interface is aligned as a firmware structure is.
  struct Interface {
    std::string name;
    EFI_GUID guid;
    std::vector<uint64_t> words;
  };
  std::vector<Interface> interfaces_;
  PcieBoardLayout topology_;
};

}  // namespace sim
