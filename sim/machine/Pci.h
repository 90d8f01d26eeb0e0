// PCI Express configuration space: function models with plain configuration bytes, read-only
// and write-1-to-clear masks, BARs, capability lists and behaviour hooks, arranged in a tree
// under an ECAM window. Functions behind a bridge appear on the bridge's secondary bus, and on
// no bus at all while the bridge's bus numbers leave that bus outside [secondary, subordinate].
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/machine/Bus.h"

namespace sim {

namespace pci {
constexpr uint16_t VENDOR_ID = 0x00, DEVICE_ID = 0x02, COMMAND = 0x04, STATUS = 0x06, REVISION_ID = 0x08,
                   CLASS_CODE = 0x09, HEADER_TYPE = 0x0E, BAR0 = 0x10, PRIMARY_BUS = 0x18, SECONDARY_BUS = 0x19,
                   SUBORDINATE_BUS = 0x1A, SECONDARY_STATUS = 0x1E, CAPABILITIES_PTR = 0x34, INTERRUPT_LINE = 0x3C;
constexpr uint16_t LATENCY_TIMER = 0x0D, SECONDARY_LATENCY_TIMER = 0x1B, IO_BASE = 0x1C, IO_LIMIT = 0x1D,
                   MEMORY_BASE = 0x20, PREFETCHABLE_BASE = 0x24, PREFETCHABLE_LIMIT = 0x26,
                   PREFETCHABLE_BASE_UPPER = 0x28, PREFETCHABLE_LIMIT_UPPER = 0x2C, IO_BASE_UPPER = 0x30,
                   IO_LIMIT_UPPER = 0x32, BRIDGE_CONTROL = 0x3E;
constexpr uint16_t STATUS_CAPABILITIES = 1u << 4;
constexpr uint8_t CAP_ID_PCIE = 0x10;
// PCI Express capability register offsets (from the capability's start) and port types.
constexpr uint16_t PCIE_CAPS = 0x02, PCIE_DEVICE_CAPS = 0x04, PCIE_DEVICE_CONTROL = 0x08, PCIE_LINK_CAPS = 0x0C,
                   PCIE_LINK_CONTROL = 0x10, PCIE_LINK_STATUS = 0x12, PCIE_SLOT_CAPS = 0x14, PCIE_SLOT_CONTROL = 0x18,
                   PCIE_SLOT_STATUS = 0x1A, PCIE_ROOT_CONTROL = 0x1C, PCIE_ROOT_CAPS = 0x1E, PCIE_ROOT_STATUS = 0x20,
                   PCIE_LINK_CAPS2 = 0x2C, PCIE_LINK_CONTROL2 = 0x30, PCIE_LINK_STATUS2 = 0x32;
enum class PortType : uint8_t {
  Endpoint = 0,
  RootPort = 4,
  SwitchUpstream = 5,
  SwitchDownstream = 6,
  RootComplexIntegratedEndpoint = 9,
};
constexpr uint32_t SLOT_CAP_HOT_PLUG_SURPRISE = 1u << 5, SLOT_CAP_HOT_PLUG_CAPABLE = 1u << 6;
constexpr uint32_t LINK_CAP_DLL_ACTIVE_REPORTING = 1u << 20;
constexpr uint16_t LINK_CONTROL_RETRAIN = 1u << 5, LINK_STATUS_DLL_ACTIVE = 1u << 13,
                   SLOT_STATUS_PRESENCE_DETECT = 1u << 6;
// Bridge control bits a PCI Express bridge implements: parity error response, SERR#, ISA, VGA,
// VGA 16-bit decode and secondary bus reset. The rest are reserved or hardwired 0 on PCI Express.
constexpr uint16_t BRIDGE_CONTROL_PCIE_WRITABLE = 0x005F;

// The PCI Express side of a port: Link Capabilities (port number, speed, width, link-active
// reporting), the slot, what sits behind it, and the bridge's window decode.
struct PortConfig {
  uint8_t portNumber = 0;      // Link Capabilities bits 31:24
  uint8_t maxLinkSpeed = 3;    // 1 = 2.5 GT/s, 2 = 5, 3 = 8, 4 = 16, 5 = 32
  uint8_t maxLinkWidth = 4;    // lanes
  bool linkActiveReporting = true;  // Data Link Layer Link Active Reporting Capable (downstream ports)
  bool slot = true;            // Slot Implemented (root and switch downstream ports)
  uint16_t slotNumber = 0;     // Physical Slot Number
  bool hotPlug = false;        // Slot Capabilities Hot-Plug Capable
  bool hotPlugSurprise = true; // with hotPlug: Hot-Plug Surprise
  // Presence Detect State and Data Link Layer Link Active. Auto: set once a device is added
  // behind the port at device 0, clear until then.
  enum class Presence { Auto, Present, Empty } presence = Presence::Auto;
  bool prefetchable64 = true;  // 64-bit prefetchable window (else 32-bit, upper registers read 0)
  bool io32 = false;           // 32-bit I/O window (else 16-bit, I/O upper registers read 0)
};
enum class BarKind { Io, Memory32, Memory64, Memory64Prefetchable };
}  // namespace pci

class PciFunction {
 public:
  static constexpr size_t CONFIG_SIZE = 4096;

  // headerType: 0 (endpoint) or 1 (bridge). classCode: base class, sub-class, interface (24 bits).
  PciFunction(std::string name, uint16_t vendorId, uint16_t deviceId, uint32_t classCode, uint8_t headerType);
  virtual ~PciFunction() = default;

  // Accesses as the bus sees them: masks apply to writes; hooks run around them.
  uint32_t Read(uint16_t offset, unsigned width);
  void Write(uint16_t offset, unsigned width, uint32_t value);

  // Raw register contents (no masks, no hooks), for builders and tests.
  uint32_t Get(uint16_t offset, unsigned width) const;
  void Set(uint16_t offset, unsigned width, uint32_t value);
  // Bits set in `mask` become read-only (SetReadOnly) or write-1-to-clear (SetWriteOneToClear).
  void SetReadOnly(uint16_t offset, unsigned width, uint32_t mask);
  void SetWritable(uint16_t offset, unsigned width, uint32_t mask);
  void SetWriteOneToClear(uint16_t offset, unsigned width, uint32_t mask);
  // Bits set in `mask` take writes but always read 0 (command bits such as Retrain Link).
  void SetReadsZero(uint16_t offset, unsigned width, uint32_t mask);

  // A BAR of `size` bytes (a power of two) at BAR index `index`; 64-bit kinds take two slots.
  void AddBar(unsigned index, uint64_t size, pci::BarKind kind);
  // Appends a capability (id, then `body` from offset 2) to the list; returns its offset.
  uint16_t AddCapability(uint8_t id, std::span<const uint8_t> body);
  // Appends an extended capability at 0x100 or above; returns its offset.
  uint16_t AddExtendedCapability(uint16_t id, uint8_t version, std::span<const uint8_t> body);
  // The offset of the first capability with `id`, or 0.
  uint16_t FindCapability(uint8_t id) const;

  bool IsBridge() const { return (Get(pci::HEADER_TYPE, 1) & 0x7F) == 1; }
  void SetBusNumbers(uint8_t primary, uint8_t secondary, uint8_t subordinate);
  // A bridge's window decode: 64-bit prefetchable and 32-bit I/O windows open their upper
  // registers; the narrower decodes keep them reading 0.
  void SetWindowDecode(bool prefetchable64, bool io32);

  // The device/port type of the PCI Express capability, or none without one.
  bool HasPcieCapability() const { return FindCapability(pci::CAP_ID_PCIE) != 0; }
  pci::PortType PcieType() const;
  void SetPcieType(pci::PortType type);
  // A downstream port (root port or switch downstream port): only device 0 answers behind it.
  bool IsDownstreamPort() const;
  // Slot Status Presence Detect State (hardwired 1 on a downstream port without a slot), and
  // Link Status Data Link Layer Link Active (with the negotiated speed and width, the maximum
  // ones) when the port reports link activity.
  void SetPresence(bool present);
  void SetLinkActive(bool active);
  bool PresenceFollowsChildren() const { return presenceAuto_; }
  void SetPresenceFollowsChildren(bool follow) { presenceAuto_ = follow; }

  // Functions on the bridge's secondary bus (bridges only). Returns the added function.
  PciFunction& AddChild(uint8_t device, uint8_t function, std::unique_ptr<PciFunction> child);
  struct Child {
    uint8_t device;
    uint8_t function;
    std::unique_ptr<PciFunction> model;
  };
  const std::vector<Child>& Children() const { return children_; }

  // Device behaviour: onRead runs before a read is answered, onWrite after a write is stored.
  std::function<void(PciFunction&, uint16_t offset, unsigned width)> onRead;
  std::function<void(PciFunction&, uint16_t offset, unsigned width, uint32_t value)> onWrite;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::array<uint8_t, CONFIG_SIZE> config_{};
  std::array<uint8_t, CONFIG_SIZE> readOnly_{};
  std::array<uint8_t, CONFIG_SIZE> writeOneToClear_{};
  std::array<uint8_t, CONFIG_SIZE> readsZero_{};
  bool presenceAuto_ = false;
  uint16_t lastCapability_ = 0;
  uint16_t nextCapability_ = 0x40;
  uint16_t lastExtended_ = 0;
  uint16_t nextExtended_ = 0x100;
  std::vector<Child> children_;
};

// Builders for the usual shapes. Each carries a PCI Express capability of its port type. An
// endpoint added on a root bus becomes a Root Complex Integrated Endpoint (no link).
std::unique_ptr<PciFunction> MakeEndpoint(std::string name, uint16_t vendorId, uint16_t deviceId, uint32_t classCode);
// A root port or switch downstream port with the Link and Slot Capabilities of `config`.
std::unique_ptr<PciFunction> MakeRootPort(std::string name, uint16_t vendorId, uint16_t deviceId,
                                          const pci::PortConfig& config);
std::unique_ptr<PciFunction> MakeSwitchDownstreamPort(std::string name, uint16_t vendorId, uint16_t deviceId,
                                                      const pci::PortConfig& config);
// A switch upstream port: no slot; its link faces the port above.
std::unique_ptr<PciFunction> MakeSwitchUpstreamPort(std::string name, uint16_t vendorId, uint16_t deviceId,
                                                    const pci::PortConfig& config);
std::unique_ptr<PciFunction> MakeSwitchUpstreamPort(std::string name, uint16_t vendorId, uint16_t deviceId);
// Shorthands: a slot with `hotPlug` set or not and the given slot number, port number 0.
std::unique_ptr<PciFunction> MakeRootPort(std::string name, uint16_t vendorId, uint16_t deviceId, bool hotPlug,
                                          uint16_t slotNumber);
std::unique_ptr<PciFunction> MakeSwitchDownstreamPort(std::string name, uint16_t vendorId, uint16_t deviceId,
                                                      bool hotPlug, uint16_t slotNumber);

// An ECAM window: bus B, device D, function F, register R at offset (B << 20) + (D << 15) +
// (F << 12) + R. Absent functions read all ones and ignore writes: so do the other functions of a
// device without function 0, and every device but 0 on a downstream port's secondary bus.
class PciSegment : public MmioDevice {
 public:
  explicit PciSegment(uint8_t rootBus = 0) : rootBus_(rootBus) {}
  static constexpr uint64_t WINDOW_SIZE = 256ull << 20;

  PciFunction& Add(uint8_t device, uint8_t function, std::unique_ptr<PciFunction> model);
  // The function answering at bus/device/function now, or nullptr.
  PciFunction* Find(uint8_t bus, uint8_t device, uint8_t function) const;

  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;

  // Every present function with its current bus/device/function, in tree order.
  struct Located {
    uint8_t bus, device, function;
    PciFunction* model;
  };
  std::vector<Located> Enumerate() const;

 private:
  uint8_t rootBus_;
  std::vector<PciFunction::Child> root_;
};

}  // namespace sim
