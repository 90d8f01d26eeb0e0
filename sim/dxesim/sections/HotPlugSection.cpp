// PCI enumeration as the PCI bus driver plays it: the hot-plug initialisation protocol's root
// controller list, InitializeRootHpc for each root controller, then GetResourcePadding for every
// hot-plug controller (root ports first, then switch ports); the section reports the padding each
// controller got, decoded from its descriptors.
#include "sim/dxesim/sections/HotPlugSection.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board/DefaultBoard.h"
#include "sim/core/Hex.h"
#include "sim/dxesim/HtmlReport.h"
#include "sim/dxesim/ImageRunner.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"

namespace sim {

namespace {

using nlohmann::json;

// Names both the boot state that PciEnumerationPhase fills and the report section that reads it
// back, so the two must stay the same.
constexpr const char* kKey = "hot_plug_controllers";
// Limits the bridge levels followed by Locate and Walk, so that neither can run on without end.
constexpr unsigned kMaxHops = 16;

struct Location {
  unsigned segment = 0, bus = 0, device = 0, function = 0;
  // Compares all four numbers. The enumeration uses it to recognise a port that the root
  // controller list already named.
  bool operator==(const Location&) const = default;
};

// Segment 0, bus 1, device 0x1C, function 0 gives "0/01:1C.0".
std::string Bdf(const Location& l) {
  char t[24];
  std::snprintf(t, sizeof t, "%u/%02X:%02X.%X", l.segment, l.bus, l.device, l.function);
  return t;
}
// The address form the hot-plug protocol takes: bus, device and function in one byte each above a
// zero register byte. Bus 2, device 0x1C, function 3 gives 0x021C0300. The segment has no place in
// it.
uint64_t PciAddress(const Location& l) {
  return (uint64_t{l.bus} << 24) | (uint64_t{l.device} << 16) | (uint64_t{l.function} << 8);
}

// The function a device path names: PciRoot(segment), then one PCI node per bridge level; the
// bus of each level below the root is the bridge's secondary bus. False when the path names
// none (another first node, a bridge that is absent, a malformed node).
bool Locate(Machine& m, const uint8_t* p, size_t size, Location* out) {
  size_t at = 0;
  Location l;
  bool root = false, any = false;
  // The two extra rounds are for the root node and the end node. The size test makes sure a whole
  // node header can be read.
  for (unsigned guard = 0; guard < kMaxHops + 2 && at + 4 <= size; ++guard) {
    uint16_t length = static_cast<uint16_t>(p[at + 2] | (p[at + 3] << 8));
    // A node shorter than its own header would stall the walk, and one longer than the rest would
    // be read past the buffer.
    if (length < 4 || at + length > size) return false;
    const uint8_t* n = p + at;
    if (n[0] == END_DEVICE_PATH_TYPE) break;
    if (!root) {
      if (n[0] != ACPI_DEVICE_PATH || n[1] != 1 || length != 12) return false;
      uint32_t uid;
      std::memcpy(&uid, n + 8, 4);
      // The root node's UID serves as the segment number, and the machine is used with segments 0
      // and 1 only.
      if (uid > 1) return false;
      l.segment = uid;
      root = true;
    } else if (n[0] == HARDWARE_DEVICE_PATH && n[1] == HW_PCI_DP && length == 6) {
      // The previous node must be a bridge before another may follow, and it has to be looked up
      // before its device and function are overwritten below. For PciRoot(0) with device 1C.0 then
      // 00.0, a secondary bus of 5 gives first 0/00:1C.0, then 0/05:00.0.
      if (any) {
        PciFunction* bridge = m.Pcie(l.segment).Find(static_cast<uint8_t>(l.bus), static_cast<uint8_t>(l.device),
                                                     static_cast<uint8_t>(l.function));
        if (!bridge || !bridge->IsBridge()) return false;
        l.bus = bridge->Get(pci::SECONDARY_BUS, 1);
      }
      // A PCI node stores the function byte before the device byte.
      l.function = n[4];
      l.device = n[5];
      any = true;
    } else {
      return false;
    }
    at += length;
  }
  *out = l;
  // A path with only the root node is well formed but names no function, so it is refused as well.
  return any;
}

// The reverse of Locate: builds a 12-byte root node with the segment as its UID, six bytes per hop
// and a four-byte end node, 22 bytes for one hop. The hops hold device then function, and the node
// wants them the other way round.
std::vector<uint8_t> PathOf(unsigned segment, const std::vector<std::pair<uint8_t, uint8_t>>& hops) {
  std::vector<uint8_t> p = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, static_cast<uint8_t>(segment), 0, 0, 0};
  for (auto [dev, fn] : hops) p.insert(p.end(), {0x01, 0x01, 0x06, 0x00, fn, dev});
  p.insert(p.end(), {0x7F, 0xFF, 0x04, 0x00});
  return p;
}

// Gives the size including the end node. The path carries no total size, so the nodes are followed
// until an end node or a length too small to advance, and for at most 64 nodes.
size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  size_t at = 0;
  for (unsigned guard = 0; guard < 64; ++guard) {
    uint16_t length = static_cast<uint16_t>(p[at + 2] | (p[at + 3] << 8));
    if (p[at] == END_DEVICE_PATH_TYPE || length < 4) return at + 4;
    at += length;
  }
  return at;
}

// Hot-plug capable bridges (Slot Capabilities bit 6) of a root bridge, depth first, each with the
// PCI nodes from the root to it; only functions configuration requests reach.
struct Found {
  Location where;
  std::vector<std::pair<uint8_t, uint8_t>> hops;
};
// `hops` is passed by value so that each branch extends its own copy and siblings do not see each
// other's nodes. A port is added before the ports below it.
void Walk(PciSegment& seg, unsigned segment, uint8_t bus, uint8_t device, uint8_t function, PciFunction& f,
          std::vector<std::pair<uint8_t, uint8_t>> hops, std::vector<Found>& out, unsigned depth) {
  // The lookup must return this very function; if it does not, configuration requests cannot reach
  // it, and everything below it is skipped too.
  if (depth > kMaxHops || seg.Find(bus, device, function) != &f) return;
  hops.push_back({device, function});
  if (!f.IsBridge()) return;
  uint16_t cap = f.FindCapability(pci::CAP_ID_PCIE);
  // Bit 8 of the PCI Express capabilities register says that the port has a slot. The slot
  // capabilities mean something only then, so it is tested first.
  if (cap && (f.Get(cap + pci::PCIE_CAPS, 2) & 0x100) && (f.Get(cap + pci::PCIE_SLOT_CAPS, 4) & pci::SLOT_CAP_HOT_PLUG_CAPABLE))
    out.push_back({{segment, bus, device, function}, hops});
  uint8_t secondary = static_cast<uint8_t>(f.Get(pci::SECONDARY_BUS, 1));
  // A bridge without an assigned secondary bus reads 0 here. Requiring a number above the current
  // bus stops at such bridges and also keeps the walk from turning back.
  if (secondary <= bus) return;
  for (const auto& c : f.Children()) Walk(seg, segment, secondary, c.device, c.function, *c.model, hops, out, depth + 1);
}

// The descriptor fields sit at odd distances, so the value is copied out instead of being read
// through a cast pointer.
uint64_t Le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Turns an alignment mask into a power of two: 0xFFFFF gives 20. The bound is tested before the
// shift because shifting a 64-bit value by 64 is undefined; all ones gives 64.
unsigned LowOnes(uint64_t v) {
  unsigned n = 0;
  while (n < 64 && (v >> n) & 1) ++n;
  return n;
}

// The padding list: QWORD address space descriptors (0x8A, length 43) up to the end tag (0x79).
json DecodePadding(const uint8_t* p) {
  json out = json::object();
  // A successful call may still hand back no list, which is reported as an empty padding object.
  if (!p) return out;
  // The list has no overall length, so the walk is limited to eight entries in case the end tag
  // never comes.
  for (int i = 0; i < 8; ++i) {
    if (p[0] == 0x79) return out;
    uint16_t length = static_cast<uint16_t>(p[1] | (p[2] << 8));
    // Each entry is checked before its fields are read. On a mismatch the ranges decoded so far
    // are returned together with the error.
    if (p[0] != 0x8A || length != 43) {
      out["error"] = "descriptor " + std::to_string(i) + " is not a QWORD address space descriptor";
      return out;
    }
    // In a padding request the range maximum holds the alignment mask, not an address, which is
    // why LowOnes is applied to it below.
    uint64_t granularity = Le64(p + 6), maximum = Le64(p + 22), size = Le64(p + 38);
    json range = {{"size", Hex(size)}, {"alignment_bits", LowOnes(maximum)}, {"granularity", granularity}};
    if (p[3] == 2) {
      out["bus_count"] = size + 1;  // the length counts the buses after the first
    } else if (p[3] == 1) {
      // There is one entry per kind, so a second descriptor of the same kind replaces the first.
      out["io"] = range;
    } else if (p[3] == 0) {
      // Bits 1 and 2 of the type-specific flags give the memory kind; both set means prefetchable.
      out[(p[5] & 0x06) == 0x06 ? "prefetchable_memory" : "memory"] = range;
    }
    // The length leaves out the three header bytes, so the step is 46.
    p += 3 + length;
  }
  out["error"] = "no end tag";
  return out;
}

}  // namespace

json EnumerateHotPlugControllers(Platform& platform, Machine& machine, EFI_PCI_HOT_PLUG_INIT_PROTOCOL* hpi) {
  json report = {{"root_controllers", json::array()}, {"controllers", json::array()}};
  UINTN count = 0;
  EFI_HPC_LOCATION* list = nullptr;
  EFI_STATUS s = hpi->GetRootHpcList(hpi, &count, &list);
  // Both arrays exist already, so a report with this error can still be printed by
  // HotPlugReportText.
  if (EFI_ERROR(s)) {
    report["error"] = "GetRootHpcList returned " + StatusText(s);
    return report;
  }
  struct Controller {
    std::vector<uint8_t> path;
    Location where;
    bool root;
  };
  std::vector<Controller> asked;
  for (UINTN i = 0; i < count && i < 64 && list; ++i) {
    // Copies the path with its end node, so that the later padding call has its own bytes and does
    // not depend on the component's list.
    std::vector<uint8_t> path(reinterpret_cast<const uint8_t*>(list[i].HpcDevicePath),
                              reinterpret_cast<const uint8_t*>(list[i].HpcDevicePath) + PathSize(list[i].HpcDevicePath));
    json r = {{"path", PathText(platform, path, true)}};
    Location where;
    // A root controller that cannot be located stays in the report with an error, and
    // InitializeRootHpc is not called for it.
    if (!Locate(machine, path.data(), path.size(), &where)) {
      r["error"] = "the device path names no PCI function";
      report["root_controllers"].push_back(r);
      continue;
    }
    r["location"] = Bdf(where);
    // The bus driver waits on the event it hands over until the controller is initialised.
    EFI_EVENT event = nullptr;
    EFI_BOOT_SERVICES* bs = platform.BootServices();
    // Without an event the call still goes ahead with a null one, and the report then has no
    // event_signalled entry.
    if (EFI_ERROR(bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event))) event = nullptr;
    EFI_HPC_STATE state = 0;
    r["initialize"] = StatusText(hpi->InitializeRootHpc(hpi, list[i].HpcDevicePath, PciAddress(where), event, &state));
    r["state"] = state;
    if (event) {
      // Polls once instead of waiting, so a component that never signals cannot hang the
      // simulation. The result tells whether the event was signalled by the time it is checked.
      r["event_signalled"] = bs->CheckEvent(event) == EFI_SUCCESS;
      bs->CloseEvent(event);
    }
    report["root_controllers"].push_back(r);
    // Padding is asked for later whatever status InitializeRootHpc returned.
    asked.push_back({path, where, true});
  }
  // Every other hot-plug capable port: root ports (bus 0) first, then switch ports.
  std::vector<Found> found;
  for (unsigned seg = 0; seg < 2; ++seg) {
    PciSegment& pcie = machine.Pcie(seg);
    // Only bus 0 functions start a walk, because Walk reaches the deeper ones itself. Starting
    // from those too would list them again with paths that lack the bridges above.
    for (const auto& f : pcie.Enumerate())
      if (f.bus == 0) Walk(pcie, seg, 0, f.device, f.function, *f.model, {}, found, 0);
  }
  // Walk lists a port's descendants before the next root port, so two passes are needed for the
  // order. Found as 00:1C.0, 05:00.0, 00:1D.0, they are asked as 00:1C.0, 00:1D.0, 05:00.0.
  for (bool rootPorts : {true, false})
    for (const Found& f : found) {
      if ((f.where.bus == 0) != rootPorts) continue;
      bool listed = false;
      // Compares locations, not path bytes, since the component may write the same function's path
      // differently from PathOf.
      for (const Controller& c : asked) listed |= c.where == f.where;
      if (!listed) asked.push_back({PathOf(f.where.segment, f.hops), f.where, false});
    }
  for (Controller& c : asked) {
    json r = {{"path", PathText(platform, c.path, true)}, {"location", Bdf(c.where)}, {"root", c.root}};
    void* padding = nullptr;
    EFI_HPC_STATE state = 0;
    EFI_HPC_PADDING_ATTRIBUTES attributes = EfiPaddingPciBus;
    EFI_STATUS ps = hpi->GetResourcePadding(hpi, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(c.path.data()),
                                            PciAddress(c.where), &state, &padding, &attributes);
    r["status"] = StatusText(ps);
    // The output values are read only after success. A failed call leaves the entry without a
    // padding key, and the text report then prints the status instead.
    if (!EFI_ERROR(ps)) {
      r["state"] = state;
      r["attributes"] = attributes == EfiPaddingPciBus ? "EfiPaddingPciBus" : "EfiPaddingPciRootBridge";
      r["padding"] = DecodePadding(static_cast<const uint8_t*>(padding));
      if (padding) platform.BootServices()->FreePool(padding);  // the caller owns the list
    }
    report["controllers"].push_back(r);
  }
  return report;
}

// Needs both arrays in the report, because they are read with operator[] on a const json. An empty
// report must be held back by the caller.
void HotPlugReportText(const json& report, std::ostream& o) {
  if (report.contains("error")) o << "  " << report["error"].get<std::string>() << "\n";
  o << "Root hot-plug controllers (" << report["root_controllers"].size() << ")\n";
  for (const auto& r : report["root_controllers"]) {
    o << "  " << r.value("path", std::string()) << "  " << r.value("location", std::string());
    if (r.contains("error")) o << "  " << r["error"].get<std::string>();
    if (r.contains("initialize")) o << "  InitializeRootHpc " << r["initialize"].get<std::string>();
    o << "\n";
  }
  o << "Padding per hot-plug controller\n";
  for (const auto& c : report["controllers"]) {
    o << "  " << c.value("path", std::string()) << "  " << c.value("location", std::string());
    if (!c.contains("padding")) {
      o << "  " << c.value("status", std::string()) << "\n";
      continue;
    }
    const json& p = c["padding"];
    if (p.contains("bus_count")) o << "  buses " << p["bus_count"].get<uint64_t>();
    for (const char* k : {"io", "memory", "prefetchable_memory"}) {
      if (!p.contains(k)) continue;
      const json& r = p[k];
      o << "  " << (std::string(k) == "prefetchable_memory" ? "pmem" : k) << " " << r["size"].get<std::string>() << " align 2^"
        << r["alignment_bits"].get<unsigned>();
      // Memory windows show their granularity as the address width; for I/O it is left out.
      if (std::string(k) != "io") o << " (" << r["granularity"].get<uint64_t>() << "-bit)";
    }
    if (p.contains("error")) o << "  " << p["error"].get<std::string>();
    o << "\n";
  }
}

void PciEnumerationPhase(BootContext& boot) {
  const std::string event = "PCI enumeration: hot-plug controller list and padding";
  json& state = boot.State(kKey);
  // Set before the protocol lookup, so a skipped phase leaves an empty object and the text report
  // prints nothing.
  state = json::object();
  auto* hpi = static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL*>(boot.platform.FindProtocol(board_guid::PCI_HOT_PLUG_INIT));
  if (!hpi) {
    boot.Skip(event, "no component installed EFI_PCI_HOT_PLUG_INIT_PROTOCOL");
    return;
  }
  boot.Guarded(event, [&] {
    // The result is stored in the boot state through the reference, while the returned sentence
    // goes to Guarded. A failed list request returns its error text in place of the counts.
    state = EnumerateHotPlugControllers(boot.platform, boot.machine, hpi);
    if (state.contains("error")) return state["error"].get<std::string>();
    return "GetRootHpcList listed " + std::to_string(state["root_controllers"].size()) + " root controllers; padding for " +
           std::to_string(state["controllers"].size()) + " hot-plug controllers";
  });
}

ReportSection HotPlugSection() {
  ReportSection s;
  s.key = kKey;
  s.htmlTitle = "Hot-plug controllers";
  s.collect = [](BootContext& boot) {
    json& c = boot.State(kKey);
    // Null means the phase left no state, and it becomes an empty object so that the callbacks
    // always get an object.
    return c.is_null() ? json::object() : c;
  };
  s.text = [](const json& report, std::ostream& o) {
    // Must come before HotPlugReportText, which expects the two arrays to be there.
    if (report.empty()) return;
    o << "\nHot-plug controllers\n";
    HotPlugReportText(report, o);
  };
  // One row per controller, its padding in words: bus numbers, then each window's size and the
  // alignment it asks for.
  s.html = [](const json& report, std::ostream& o) {
    using html::Escape;
    using html::Text;
    if (report.contains("error")) o << "<p class=\"bad\">" << Escape(Text(report["error"])) << "</p>\n";
    o << "<table><thead><tr><th>Location</th><th>Device path</th><th>Kind</th><th>State</th><th>Status</th>"
         "<th>Padding</th></tr></thead><tbody>\n";
    for (const json& c : report.value("controllers", json::array())) {
      const json pad = c.value("padding", json::object());
      // A controller without padding gets a bus count of 0 here; its status column carries the
      // result of the call.
      std::string padding = "buses " + Text(pad.value("bus_count", json(0)));
      for (const char* w : {"io", "memory", "prefetchable_memory"}) {
        if (!pad.contains(w)) continue;
        const json& r = pad[w];
        padding += std::string("; ") + (std::strcmp(w, "prefetchable_memory") == 0 ? "prefetchable" : w) + " " +
                   Text(r.value("size", json("0x0")));
        // The alignment is mentioned only from two bits upwards: 20 bits adds " aligned to 2^20",
        // while 0 or 1 adds nothing.
        if (r.value("alignment_bits", 0) > 1) padding += " aligned to 2^" + Text(r["alignment_bits"]);
      }
      o << "<tr><td class=\"mono\">" << Escape(Text(c.value("location", json("")))) << "</td><td class=\"mono\">"
        << Escape(Text(c.value("path", json("")))) << "</td><td>" << (c.value("root", false) ? "root" : "downstream")
        << "</td><td>" << Escape(Text(c.value("state", json("")))) << "</td><td>" << Escape(Text(c.value("status", json(""))))
        << "</td><td>" << Escape(padding) << "</td></tr>\n";
    }
    o << "</tbody></table>\n";
  };
  return s;
}

}  // namespace sim
