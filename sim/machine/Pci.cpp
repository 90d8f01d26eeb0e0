/*
 * Models the configuration space of PCI functions and the tree of buses they form. Each function
 * holds its register bytes beside masks that mark bits as read-only, write-1-to-clear or reading
 * zero; builder code stores through Set, which skips the masks, while software accesses go through
 * Write, which applies them. An access enters at PciSegment::MmioRead or MmioWrite, which splits
 * the offset into bus, device, function and register and searches the tree using the bus numbers
 * held in the bridges' registers at that moment. A PCI Express capability must be added before its
 * type, presence or link state is set, since those setters do nothing without one.
 */
#include "sim/machine/Pci.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

using namespace pci;

namespace {
// Declared ahead because AddChild calls it, while its definition stands further down in the same
// unnamed namespace.
void MarkMultiFunction(std::vector<PciFunction::Child>& list, uint8_t device);
}

// The masks are built by locking the whole space first and then opening bits. The order matters:
// SetReadOnly takes back anything opened earlier in its range.
PciFunction::PciFunction(std::string name, uint16_t vendorId, uint16_t deviceId, uint32_t classCode,
                         uint8_t headerType)
    : name_(std::move(name)) {
  Set(VENDOR_ID, 2, vendorId);
  Set(DEVICE_ID, 2, deviceId);
  // The class code is three bytes, lowest first: 0x060400 stores 0x00 here, then 0x04 and 0x06 in
  // the two bytes above.
  Set(CLASS_CODE, 1, classCode & 0xFF);
  Set(CLASS_CODE + 1, 2, (classCode >> 8) & 0xFFFF);
  Set(HEADER_TYPE, 1, headerType);
  // The standard header: identification, header type, BARs and the capability pointer are
  // read-only until a builder opens them; command bits I/O, memory, bus master, parity, SERR and
  // interrupt disable are writable; the status error bits are write-1-to-clear.
  SetReadOnly(0, 0x40, 0xFFFFFFFF);
  // Configuration space no register occupies reads zero and ignores writes, so a write there
  // cannot conjure a capability list entry; capabilities open their control registers.
  SetReadOnly(0x40, CONFIG_SIZE - 0x40, 0xFFFFFFFF);
  SetWritable(COMMAND, 2, 0x0547);
  // 0xF900 is bits 8 and 11 to 15. The capabilities flag that AddCapability sets lies outside it
  // and stays read-only.
  SetWriteOneToClear(STATUS, 2, 0xF900);
  SetWritable(0x0C, 1, 0xFF);  // cache line size
  SetWritable(0x0D, 1, 0xFF);  // latency timer
  SetWritable(INTERRUPT_LINE, 1, 0xFF);
  // Bit 7 of the header type is the multi-function flag and is masked off, so 0x81 counts as a
  // bridge too. In a type 0 header the offsets 0x18 to 0x27 are BARs, so they are opened here only
  // for type 1.
  if ((headerType & 0x7F) == 1) {
    SetWritable(PRIMARY_BUS, 4, 0xFFFFFFFF);        // primary, secondary, subordinate, secondary latency
    SetWritable(0x1C, 2, 0xF0F0);                    // I/O base and limit
    SetWriteOneToClear(SECONDARY_STATUS, 2, 0xF900);
    SetWritable(0x20, 4, 0xFFF0FFF0);                // memory base and limit
    SetWritable(0x24, 4, 0xFFF0FFF0);                // prefetchable base and limit
    // The decode nibbles of the I/O and prefetchable base and limit registers say 16-bit I/O
    // and 32-bit prefetchable decode, so the upper registers (0x28, 0x2C, 0x30) read 0;
    // SetWindowDecode opens them.
    SetWritable(0x3E, 2, 0x0FFF);                    // bridge control
  }
}

// Can be called again to switch either way. The decode nibbles are read-only to software, so they
// are changed with Set, which leaves the address bits above them alone. Does nothing on a function
// that is not a bridge.
void PciFunction::SetWindowDecode(bool prefetchable64, bool io32) {
  if (!IsBridge()) return;
  uint16_t pref = prefetchable64 ? 0x0001 : 0;
  Set(PREFETCHABLE_BASE, 2, (Get(PREFETCHABLE_BASE, 2) & 0xFFF0) | pref);
  Set(PREFETCHABLE_LIMIT, 2, (Get(PREFETCHABLE_LIMIT, 2) & 0xFFF0) | pref);
  if (prefetchable64) {
    // Eight bytes cover the upper base and the upper limit, which lie next to each other; the
    // 32-bit mask repeats for the second.
    SetWritable(PREFETCHABLE_BASE_UPPER, 8, 0xFFFFFFFF);
  } else {
    // Locking a register keeps its contents, so the upper halves are cleared too; otherwise an
    // earlier window above 4 GiB would still read back. Two calls are needed because Set carries
    // at most 32 bits.
    Set(PREFETCHABLE_BASE_UPPER, 4, 0);
    Set(PREFETCHABLE_LIMIT_UPPER, 4, 0);
    SetReadOnly(PREFETCHABLE_BASE_UPPER, 8, 0xFFFFFFFF);
  }
  uint8_t io = io32 ? 0x01 : 0;
  Set(IO_BASE, 1, (Get(IO_BASE, 1) & 0xF0) | io);
  Set(IO_LIMIT, 1, (Get(IO_LIMIT, 1) & 0xF0) | io);
  if (io32) {
    // Four bytes cover the 16-bit upper I/O base and the 16-bit upper I/O limit.
    SetWritable(IO_BASE_UPPER, 4, 0xFFFFFFFF);
  } else {
    Set(IO_BASE_UPPER, 4, 0);
    SetReadOnly(IO_BASE_UPPER, 4, 0xFFFFFFFF);
  }
}

// Assembles the value lowest byte first: bytes 0x34, 0x12 read as 0x1234. Bytes past the end of
// the space count as 0. Width is at most 4, and onRead is not called.
uint32_t PciFunction::Get(uint16_t offset, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width && offset + i < CONFIG_SIZE; ++i) v |= static_cast<uint32_t>(config_[offset + i]) << (8 * i);
  return v;
}

// The model's own store: it ignores all masks and does not call onWrite, so it can change
// registers that are read-only to software. Bytes past the end are dropped.
void PciFunction::Set(uint16_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width && offset + i < CONFIG_SIZE; ++i) config_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The mask setters take widths up to 0x40 bytes for whole regions; a 32-bit mask repeats.
void PciFunction::SetReadOnly(uint16_t offset, unsigned width, uint32_t mask) {
  for (unsigned i = 0; i < width && offset + i < CONFIG_SIZE; ++i) {
    // Mask bytes count from the given offset, not from an aligned address: a mask of 0x0FFF over
    // two bytes gives 0xFF for the first and 0x0F for the second.
    uint8_t m = static_cast<uint8_t>(mask >> (8 * (i % 4)));
    readOnly_[offset + i] |= m;
    // A bit is either read-only or write-1-to-clear, so locking it also ends its write-1-to-clear
    // behaviour.
    writeOneToClear_[offset + i] &= static_cast<uint8_t>(~m);
  }
}

// Only opens bits. Those outside the mask keep their behaviour, so narrowing a register means
// locking it with SetReadOnly first.
void PciFunction::SetWritable(uint16_t offset, unsigned width, uint32_t mask) {
  for (unsigned i = 0; i < width && offset + i < CONFIG_SIZE; ++i) {
    uint8_t m = static_cast<uint8_t>(mask >> (8 * (i % 4)));
    readOnly_[offset + i] &= static_cast<uint8_t>(~m);
    writeOneToClear_[offset + i] &= static_cast<uint8_t>(~m);
  }
}

void PciFunction::SetWriteOneToClear(uint16_t offset, unsigned width, uint32_t mask) {
  for (unsigned i = 0; i < width && offset + i < CONFIG_SIZE; ++i) {
    uint8_t m = static_cast<uint8_t>(mask >> (8 * (i % 4)));
    readOnly_[offset + i] &= static_cast<uint8_t>(~m);
    writeOneToClear_[offset + i] |= m;
  }
}

// Clears the stored bits now and makes Write drop them later. Set does not apply this mask, so
// model code must not store a 1 there.
void PciFunction::SetReadsZero(uint16_t offset, unsigned width, uint32_t mask) {
  for (unsigned i = 0; i < width && offset + i < CONFIG_SIZE; ++i) {
    uint8_t m = static_cast<uint8_t>(mask >> (8 * (i % 4)));
    readsZero_[offset + i] |= m;
    config_[offset + i] &= static_cast<uint8_t>(~m);
  }
}

uint32_t PciFunction::Read(uint16_t offset, unsigned width) {
  // The hook runs before the bytes are fetched, so whatever it stores with Set is what this read
  // returns.
  if (onRead) onRead(*this, offset, width);
  return Get(offset, width);
}

void PciFunction::Write(uint16_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width && offset + i < CONFIG_SIZE; ++i) {
    uint8_t v = static_cast<uint8_t>(value >> (8 * i));
    uint8_t old = config_[offset + i], ro = readOnly_[offset + i], w1c = writeOneToClear_[offset + i];
    // Read-only bits keep the old value, plain bits take the new one, and write-1-to-clear bits
    // survive only where a 0 is written. With old 0xF0, read-only 0xC0, write-1-to-clear 0x30 and
    // 0x1F written, the parts are 0xC0, 0x0F and 0x20, giving 0xEF.
    config_[offset + i] = static_cast<uint8_t>(((old & ro) | (v & ~ro & ~w1c) | (old & w1c & ~v)) & ~readsZero_[offset + i]);
  }
  // Runs after the store and receives the value as written, so a hook can react to a 1 in a bit
  // that is never stored, such as link retrain.
  if (onWrite) onWrite(*this, offset, width, value);
}

// The size must be a nonzero power of two, because sizing works by address bits that cannot be
// set. A 64-bit BAR takes two slots, so index 5 is refused for it even on a function with six.
void PciFunction::AddBar(unsigned index, uint64_t size, BarKind kind) {
  unsigned slots = (kind == BarKind::Memory64 || kind == BarKind::Memory64Prefetchable) ? 2 : 1;
  unsigned maxBars = IsBridge() ? 2 : 6;
  if (index + slots > maxBars || size == 0 || (size & (size - 1)) != 0)
    throw std::invalid_argument(name_ + ": bad BAR " + std::to_string(index));
  uint16_t at = static_cast<uint16_t>(BAR0 + 4 * index);
  // Bit 0 marks I/O space; for memory, bit 2 means 64-bit and bit 3 prefetchable, so 0xC is both.
  uint32_t flags = kind == BarKind::Io ? 1u : kind == BarKind::Memory32 ? 0u : kind == BarKind::Memory64 ? 4u : 0xCu;
  // The low two bits of an I/O BAR and the low four of a memory BAR are flags. A smaller size
  // would make them writable, so it is raised.
  uint64_t minimum = kind == BarKind::Io ? 4 : 16;
  if (size < minimum) size = minimum;
  // Address bits below the size read as zero; writing all ones reads back the size mask.
  uint64_t writable = ~(size - 1);
  Set(at, 4, flags);
  SetReadOnly(at, 4, 0xFFFFFFFF);
  // For a 64 KiB Memory64 BAR the mask is 0xFFFF0000, so writing all ones reads back 0xFFFF0004,
  // the size mask plus the flags.
  SetWritable(at, 4, static_cast<uint32_t>(writable));
  if (slots == 2) {
    Set(at + 4, 4, 0);
    // Sizes above 4 GiB reach into this half: 8 GiB leaves nothing writable in the low register
    // and 0xFFFFFFFE here.
    SetWritable(at + 4, 4, static_cast<uint32_t>(writable >> 32));
  }
}

// The body starts after the ID and next-pointer bytes, so body[0] lands at offset 2 of the
// capability. Returns the capability's offset, which callers use to open control registers. A full
// list throws before anything is changed.
uint16_t PciFunction::AddCapability(uint8_t id, std::span<const uint8_t> body) {
  uint16_t at = nextCapability_;
  // Rounded up to a multiple of 4 so that the next entry is aligned: a body of 0x3A bytes takes
  // 0x3C.
  size_t length = (2 + body.size() + 3) & ~size_t{3};
  if (at + length > 0x100) throw std::invalid_argument(name_ + ": capability list full");
  Set(at, 1, id);
  Set(at + 1, 1, 0);
  for (size_t i = 0; i < body.size(); ++i) Set(static_cast<uint16_t>(at + 2 + i), 1, body[i]);
  SetReadOnly(at, 2, 0xFFFF);
  // 0 means no entry yet. The first one hangs off the header pointer and sets the status flag
  // without which FindCapability does not look; later ones are linked from their predecessor.
  if (lastCapability_ == 0) {
    Set(CAPABILITIES_PTR, 1, at);
    Set(STATUS, 2, Get(STATUS, 2) | STATUS_CAPABILITIES);
  } else {
    Set(lastCapability_ + 1, 1, at);
  }
  lastCapability_ = at;
  nextCapability_ = static_cast<uint16_t>(at + length);
  return at;
}

uint16_t PciFunction::AddExtendedCapability(uint16_t id, uint8_t version, std::span<const uint8_t> body) {
  uint16_t at = nextExtended_;
  size_t length = (4 + body.size() + 3) & ~size_t{3};
  if (at + length > CONFIG_SIZE) throw std::invalid_argument(name_ + ": extended capability space full");
  // The header holds the ID in bits 15:0, the version in 19:16 and the next offset in 31:20. The
  // next offset stays 0, the end of the list, until another entry is added.
  Set(at, 4, id | (static_cast<uint32_t>(version & 0xF) << 16));
  for (size_t i = 0; i < body.size(); ++i) Set(static_cast<uint16_t>(at + 4 + i), 1, body[i]);
  SetReadOnly(at, 4, 0xFFFFFFFF);
  // The next offset fills the upper 12 bits of this half, above the version: version 1 followed by
  // an entry at 0x140 gives 0x1401. The first entry has no predecessor to link from.
  if (lastExtended_ != 0) Set(lastExtended_ + 2, 2, (Get(lastExtended_ + 2, 2) & 0xF) | (at << 4));
  lastExtended_ = at;
  nextExtended_ = static_cast<uint16_t>(at + length);
  return at;
}

uint16_t PciFunction::FindCapability(uint8_t id) const {
  if ((Get(STATUS, 2) & STATUS_CAPABILITIES) == 0) return 0;
  uint16_t at = Get(CAPABILITIES_PTR, 1) & 0xFC;
  // At most 48 four-byte entries fit between 0x40 and 0x100, so the guard never cuts a proper list
  // short but ends one that loops. A pointer below 0x40 ends the list; 0 is returned when nothing
  // matches.
  for (int guard = 0; at >= 0x40 && guard < 48; ++guard) {
    if (Get(at, 1) == id) return at;
    at = Get(at + 1, 1) & 0xFC;
  }
  return 0;
}

// Does what enumerating firmware would do by writing the registers. The next lookup already
// follows the new numbers, since the search reads them each time.
void PciFunction::SetBusNumbers(uint8_t primary, uint8_t secondary, uint8_t subordinate) {
  Set(PRIMARY_BUS, 1, primary);
  Set(SECONDARY_BUS, 1, secondary);
  Set(SUBORDINATE_BUS, 1, subordinate);
}

PciFunction& PciFunction::AddChild(uint8_t device, uint8_t function, std::unique_ptr<PciFunction> child) {
  if (!IsBridge()) throw std::invalid_argument(name_ + " is not a bridge");
  if (device > 31 || function > 7) throw std::invalid_argument("bad device/function for " + child->Name());
  for (auto& c : children_)
    if (c.device == device && c.function == function) throw std::invalid_argument(child->Name() + ": slot taken");
  // The bridge owns the child. The returned reference stays valid as the list grows, because only
  // the owning pointers move.
  children_.push_back({device, function, std::move(child)});
  MarkMultiFunction(children_, device);
  // Only device 0 counts, as it is the only one a downstream port addresses. A child added here
  // brings the presence bit and the link up together.
  if (presenceAuto_ && device == 0) {
    SetPresence(true);
    SetLinkActive(true);
  }
  return *children_.back().model;
}

PortType PciFunction::PcieType() const {
  uint16_t cap = FindCapability(CAP_ID_PCIE);
  // The type is in bits 7:4. A function without the capability also reports Endpoint, so callers
  // that care must test HasPcieCapability first.
  return cap ? static_cast<PortType>((Get(cap + PCIE_CAPS, 2) >> 4) & 0xF) : PortType::Endpoint;
}

void PciFunction::SetPcieType(PortType type) {
  uint16_t cap = FindCapability(CAP_ID_PCIE);
  if (!cap) return;
  Set(cap + PCIE_CAPS, 2, (Get(cap + PCIE_CAPS, 2) & ~0xF0u) | (static_cast<uint32_t>(type) << 4));
}

bool PciFunction::IsDownstreamPort() const {
  if (!HasPcieCapability()) return false;
  PortType t = PcieType();
  return t == PortType::RootPort || t == PortType::SwitchDownstream;
}

// Changes the state bit alone and raises no presence-changed event.
void PciFunction::SetPresence(bool present) {
  uint16_t cap = FindCapability(CAP_ID_PCIE);
  if (!cap || !IsDownstreamPort()) return;  // Slot Status is reserved on other functions
  // A downstream port without a slot hardwires Presence Detect State to 1.
  if ((Get(cap + PCIE_CAPS, 2) & 0x100) == 0) present = true;
  uint16_t at = static_cast<uint16_t>(cap + PCIE_SLOT_STATUS);
  Set(at, 2, present ? Get(at, 2) | SLOT_STATUS_PRESENCE_DETECT : Get(at, 2) & ~uint32_t{SLOT_STATUS_PRESENCE_DETECT});
}

// The link comes up at the port's own maximum speed and width; the partner's limits are not
// consulted. Speed 3 and width 4 give 0x0043, with the data link layer bit added only if the port
// can report it. An inactive link reads 0 in all these fields, and the event bits are kept.
void PciFunction::SetLinkActive(bool active) {
  uint16_t cap = FindCapability(CAP_ID_PCIE);
  if (!cap) return;
  uint32_t linkCaps = Get(cap + PCIE_LINK_CAPS, 4);
  uint32_t status = Get(cap + PCIE_LINK_STATUS, 2) & ~0x23FFu;  // speed, width, DLL active
  if (active) {
    status |= (linkCaps & 0xF) | (((linkCaps >> 4) & 0x3F) << 4);
    if (linkCaps & LINK_CAP_DLL_ACTIVE_REPORTING) status |= LINK_STATUS_DLL_ACTIVE;
  }
  Set(cap + PCIE_LINK_STATUS, 2, status);
}

namespace {

// Takes register offsets from the start of the capability, while the body lacks the two header
// bytes, hence the minus 2. The body must already reach past the register.
void Put32(std::vector<uint8_t>& body, uint16_t reg, uint32_t value) {
  for (int i = 0; i < 4; ++i) body[reg - 2 + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> PcieCapabilityBody(PortType type, const PortConfig& c) {
  std::vector<uint8_t> body(0x3C - 2, 0);  // capability version 2 layout, to 0x3C
  bool downstream = type == PortType::RootPort || type == PortType::SwitchDownstream;
  bool slot = downstream && c.slot;
  // Version 2, the type in bits 7:4 and the slot flag in bit 8: type 4 with a slot gives 0x0142.
  // Only downstream ports can have a slot, whatever the configuration says.
  uint16_t caps = 2 | (static_cast<uint16_t>(type) << 4) | (slot ? 1u << 8 : 0u);
  body[PCIE_CAPS - 2] = static_cast<uint8_t>(caps);
  body[PCIE_CAPS - 1] = static_cast<uint8_t>(caps >> 8);
  // Speed 0 is taken as 1, so the supported-speeds vector is never empty for it. Speed 3 gives a
  // vector of 0xE, bits 1 to 3.
  uint8_t speed = c.maxLinkSpeed ? c.maxLinkSpeed : 1;
  Put32(body, PCIE_LINK_CAPS,
        (static_cast<uint32_t>(c.portNumber) << 24) | (downstream && c.linkActiveReporting ? LINK_CAP_DLL_ACTIVE_REPORTING : 0u) |
            (static_cast<uint32_t>(c.maxLinkWidth & 0x3F) << 4) | (speed & 0xF));
  // Supported Link Speeds Vector: every speed up to the maximum.
  Put32(body, PCIE_LINK_CAPS2, ((1u << (speed & 0xF)) - 1) << 1);
  if (slot) {
    // The slot number sits in bits 31:19. The surprise flag counts only together with hot-plug.
    uint32_t slotCaps = (static_cast<uint32_t>(c.slotNumber & 0x1FFF) << 19) |
                        (c.hotPlug ? SLOT_CAP_HOT_PLUG_CAPABLE | (c.hotPlugSurprise ? SLOT_CAP_HOT_PLUG_SURPRISE : 0u) : 0u);
    Put32(body, PCIE_SLOT_CAPS, slotCaps);
  }
  return body;
}

// Shared builder for endpoints and ports. The capability goes in first because the presence and
// link setters look it up.
std::unique_ptr<PciFunction> MakePort(std::string name, uint16_t vendorId, uint16_t deviceId, uint8_t headerType,
                                      uint32_t classCode, PortType type, const PortConfig& c) {
  auto f = std::make_unique<PciFunction>(std::move(name), vendorId, deviceId, classCode, headerType);
  auto body = PcieCapabilityBody(type, c);
  uint16_t cap = f->AddCapability(CAP_ID_PCIE, body);
  // This is the high byte of the capabilities register, whose bit 0 is the slot flag. Reading it
  // from the body keeps the masks in step with what the register reports.
  bool slot = (body[PCIE_CAPS - 1] & 1) != 0;
  // Capability and status registers are read-only, control registers writable, and the event
  // bits of the device, link and slot status registers write-1-to-clear.
  f->SetReadOnly(cap, 0x3C, 0xFFFFFFFF);
  f->SetWritable(cap + PCIE_DEVICE_CONTROL, 2, 0xFFFF);
  f->SetWriteOneToClear(cap + 0x0A, 2, 0x000F);
  f->SetWritable(cap + PCIE_LINK_CONTROL, 2, 0xFFFF);
  // Software may write the retrain bit, and onWrite sees it, but it never reads back as 1.
  f->SetReadsZero(cap + PCIE_LINK_CONTROL, 2, LINK_CONTROL_RETRAIN);
  f->SetWriteOneToClear(cap + PCIE_LINK_STATUS, 2, 0xC000);
  if (slot) {
    f->SetWritable(cap + PCIE_SLOT_CONTROL, 2, 0xFFFF);
    // 0x011F is bits 0 to 4 and 8, the events; the presence state in bit 6 stays read-only.
    f->SetWriteOneToClear(cap + PCIE_SLOT_STATUS, 2, 0x011F);
  }
  if (type == PortType::RootPort) f->SetWritable(cap + PCIE_ROOT_CONTROL, 2, 0x000F);  // error and PME enables
  // PCI Express has no latency timers: both read 0.
  f->SetReadOnly(LATENCY_TIMER, 1, 0xFF);
  if (f->IsBridge()) {
    f->SetReadOnly(SECONDARY_LATENCY_TIMER, 1, 0xFF);
    // The constructor opened more of this register, so it is locked whole before the PCI Express
    // subset is opened.
    f->SetReadOnly(BRIDGE_CONTROL, 2, 0xFFFF);
    f->SetWritable(BRIDGE_CONTROL, 2, BRIDGE_CONTROL_PCIE_WRITABLE);
    f->SetWindowDecode(c.prefetchable64, c.io32);
  }
  bool downstream = type == PortType::RootPort || type == PortType::SwitchDownstream;
  if (downstream) {
    // With Auto the port starts empty, and AddChild brings it up when device 0 arrives. A port
    // without a slot still shows presence here, because SetPresence forces it, but its link stays
    // down.
    bool present = c.presence == PortConfig::Presence::Present;
    f->SetPresenceFollowsChildren(c.presence == PortConfig::Presence::Auto);
    f->SetPresence(present);
    f->SetLinkActive(present);
  } else {
    f->SetLinkActive(true);  // an upstream port or endpoint exists because its link is up
  }
  return f;
}

// Everything but these two fields keeps the PortConfig defaults.
PortConfig Shorthand(bool hotPlug, uint16_t slotNumber) {
  PortConfig c;
  c.hotPlug = hotPlug;
  c.slotNumber = slotNumber;
  return c;
}

constexpr uint32_t CLASS_BRIDGE_PCI = 0x060400;

}  // namespace

// The result has an active link, as an endpoint behind a port does. PciSegment::Add strips the
// link registers if it is placed on the root bus instead.
std::unique_ptr<PciFunction> MakeEndpoint(std::string name, uint16_t vendorId, uint16_t deviceId, uint32_t classCode) {
  PortConfig c;
  c.slot = false;
  return MakePort(std::move(name), vendorId, deviceId, 0, classCode, PortType::Endpoint, c);
}
std::unique_ptr<PciFunction> MakeRootPort(std::string name, uint16_t vendorId, uint16_t deviceId, const PortConfig& config) {
  return MakePort(std::move(name), vendorId, deviceId, 1, CLASS_BRIDGE_PCI, PortType::RootPort, config);
}
std::unique_ptr<PciFunction> MakeSwitchDownstreamPort(std::string name, uint16_t vendorId, uint16_t deviceId,
                                                      const PortConfig& config) {
  return MakePort(std::move(name), vendorId, deviceId, 1, CLASS_BRIDGE_PCI, PortType::SwitchDownstream, config);
}
// The slot, hot-plug and presence settings have no effect on an upstream port, and its link is
// active from the start.
std::unique_ptr<PciFunction> MakeSwitchUpstreamPort(std::string name, uint16_t vendorId, uint16_t deviceId,
                                                    const PortConfig& config) {
  return MakePort(std::move(name), vendorId, deviceId, 1, CLASS_BRIDGE_PCI, PortType::SwitchUpstream, config);
}
std::unique_ptr<PciFunction> MakeSwitchUpstreamPort(std::string name, uint16_t vendorId, uint16_t deviceId) {
  return MakeSwitchUpstreamPort(std::move(name), vendorId, deviceId, PortConfig{});
}
std::unique_ptr<PciFunction> MakeRootPort(std::string name, uint16_t vendorId, uint16_t deviceId, bool hotPlug,
                                          uint16_t slotNumber) {
  return MakeRootPort(std::move(name), vendorId, deviceId, Shorthand(hotPlug, slotNumber));
}
std::unique_ptr<PciFunction> MakeSwitchDownstreamPort(std::string name, uint16_t vendorId, uint16_t deviceId,
                                                      bool hotPlug, uint16_t slotNumber) {
  return MakeSwitchDownstreamPort(std::move(name), vendorId, deviceId, Shorthand(hotPlug, slotNumber));
}

namespace {

// Function 0 of a device with other functions reports a multi-function device (header bit 7).
void MarkMultiFunction(std::vector<PciFunction::Child>& list, uint8_t device) {
  // Runs after each addition, so the order does not matter: if function 1 is added first, the flag
  // is set once function 0 arrives.
  bool others = false;
  for (auto& c : list) others |= c.device == device && c.function != 0;
  if (!others) return;
  for (auto& c : list)
    if (c.device == device && c.function == 0) c.model->Set(HEADER_TYPE, 1, c.model->Get(HEADER_TYPE, 1) | 0x80);
}

// Whether a function of the list answers configuration requests: its device has function 0, and
// behind a downstream port (belowDownstream) it is device 0, the only one the port addresses.
bool Answers(const std::vector<PciFunction::Child>& list, const PciFunction::Child& c, bool belowDownstream) {
  if (belowDownstream && c.device != 0) return false;
  if (c.function == 0) return true;
  for (const auto& other : list)
    if (other.device == c.device && other.function == 0) return true;
  return false;
}

// Depth-first search: the list's functions sit on `listBus`; a bridge forwards buses in
// [secondary, subordinate] when its secondary bus is above the bus it sits on.
PciFunction* FindIn(const std::vector<PciFunction::Child>& list, uint8_t listBus, uint8_t bus, uint8_t device,
                    uint8_t function, int depth, bool belowDownstream) {
  // Secondary bus numbers must rise at every level, so 8-bit bus numbers already bound the depth;
  // this is a backstop.
  if (depth > 255) return nullptr;
  for (const auto& c : list) {
    if (!Answers(list, c, belowDownstream)) continue;
    // On the target bus only a direct match counts. Descending is pointless, since buses below
    // have higher numbers.
    if (listBus == bus) {
      if (c.device == device && c.function == function) return c.model.get();
      continue;
    }
    if (!c.model->IsBridge()) continue;
    uint8_t sec = static_cast<uint8_t>(c.model->Get(SECONDARY_BUS, 1));
    uint8_t sub = static_cast<uint8_t>(c.model->Get(SUBORDINATE_BUS, 1));
    // A bridge whose secondary bus is still 0 hides everything behind it until it is numbered. For
    // bus 2, a bridge with [1, 3] on bus 0 is entered, then one with [2, 2] on bus 1. If a branch
    // finds nothing, the next bridge is tried.
    if (sec > listBus && sec <= bus && bus <= sub)
      if (PciFunction* f = FindIn(c.model->Children(), sec, bus, device, function, depth + 1, c.model->IsDownstreamPort()))
        return f;
  }
  return nullptr;
}

// Lists what FindIn reaches: a bridge's secondary bus is reachable only when it lies in the
// bridge's own [secondary, subordinate] range and in the range [low, high] forwarded to the
// list's bus by the bridges above it.
void EnumerateIn(const std::vector<PciFunction::Child>& list, uint8_t listBus, unsigned low, unsigned high,
                 std::vector<PciSegment::Located>& out, int depth, bool belowDownstream) {
  if (depth > 255) return;
  for (const auto& c : list) {
    if (!Answers(list, c, belowDownstream)) continue;
    // A bridge is listed before the functions behind it. The pointers do not own the models.
    out.push_back({listBus, c.device, c.function, c.model.get()});
    if (!c.model->IsBridge()) continue;
    uint8_t sec = static_cast<uint8_t>(c.model->Get(SECONDARY_BUS, 1));
    uint8_t sub = static_cast<uint8_t>(c.model->Get(SUBORDINATE_BUS, 1));
    // The upper limit shrinks on the way down: a bridge claiming [2, 9] below one with [1, 3]
    // passes on 3, because requests for buses 4 to 9 never get through the outer one.
    if (sec > listBus && sec <= sub && sec >= low && sec <= high)
      EnumerateIn(c.model->Children(), sec, sec, std::min<unsigned>(sub, high), out, depth + 1,
                  c.model->IsDownstreamPort());
  }
}

}  // namespace

PciFunction& PciSegment::Add(uint8_t device, uint8_t function, std::unique_ptr<PciFunction> model) {
  if (device > 31 || function > 7) throw std::invalid_argument("bad device/function for " + model->Name());
  for (auto& c : root_)
    if (c.device == device && c.function == function) throw std::invalid_argument(model->Name() + ": slot taken");
  // An endpoint on the root complex's own bus is integrated into it: no link, no port.
  if (model->HasPcieCapability() && model->PcieType() == PortType::Endpoint) {
    // The capability test comes before the type test because PcieType reports Endpoint for
    // functions without one. The link registers MakePort filled in are zeroed with Set, as they
    // are read-only.
    uint16_t cap = model->FindCapability(CAP_ID_PCIE);
    model->SetPcieType(PortType::RootComplexIntegratedEndpoint);
    model->Set(cap + PCIE_LINK_CAPS, 4, 0);
    model->Set(cap + PCIE_LINK_STATUS, 2, 0);
    model->Set(cap + PCIE_LINK_CAPS2, 4, 0);
  }
  root_.push_back({device, function, std::move(model)});
  MarkMultiFunction(root_, device);
  return *root_.back().model;
}

// Returns null for a function that exists but cannot be reached with the present bus numbers. The
// root list is not behind a downstream port, so all its device numbers may answer.
PciFunction* PciSegment::Find(uint8_t bus, uint8_t device, uint8_t function) const {
  return FindIn(root_, rootBus_, bus, device, function, 0, false);
}

// A snapshot: renumbering a bridge later can make entries stale. The range 0 to 255 puts no limit
// on the root bus's bridges.
std::vector<PciSegment::Located> PciSegment::Enumerate() const {
  std::vector<Located> out;
  EnumerateIn(root_, rootBus_, 0, 255, out, 0, false);
  return out;
}

uint64_t PciSegment::MmioRead(uint64_t offset, unsigned width) {
  uint16_t reg = offset & 0xFFF;
  // Bus, device and function are bits 27:20, 19:15 and 14:12 of the offset: 0x108010 is bus 1,
  // device 1, function 0, register 0x10.
  PciFunction* f = Find((offset >> 20) & 0xFF, (offset >> 15) & 0x1F, (offset >> 12) & 7);
  // All ones is how software sees that no function is there. An access running past the end of the
  // space gets the same instead of spilling into the next function.
  if (!f || reg + width > PciFunction::CONFIG_SIZE) return AllOnes(width);
  // Read returns at most 32 bits, so an 8-byte access is two reads and runs the onRead hook twice.
  if (width == 8) return f->Read(reg, 4) | (static_cast<uint64_t>(f->Read(reg + 4, 4)) << 32);
  return f->Read(reg, width);
}

void PciSegment::MmioWrite(uint64_t offset, unsigned width, uint64_t value) {
  uint16_t reg = offset & 0xFFF;
  PciFunction* f = Find((offset >> 20) & 0xFF, (offset >> 15) & 0x1F, (offset >> 12) & 7);
  // With no function to take it, the write is dropped without a trace.
  if (!f || reg + width > PciFunction::CONFIG_SIZE) return;
  if (width == 8) {
    // The low half goes first, so its onWrite hook runs before the high half is stored.
    f->Write(reg, 4, static_cast<uint32_t>(value));
    f->Write(reg + 4, 4, static_cast<uint32_t>(value >> 32));
    return;
  }
  f->Write(reg, width, static_cast<uint32_t>(value));
}

}  // namespace sim
