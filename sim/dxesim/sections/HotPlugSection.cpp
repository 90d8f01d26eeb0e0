// PCI enumeration as the PCI bus driver plays it: the hot-plug initialisation protocol's root
// controller list, InitializeRootHpc and GetResourcePadding for each; the section reports the
// padding each controller got.
#include <cstdio>
#include <cstring>

#include "sim/board/DefaultBoard.h"
#include "sim/core/Hex.h"
#include "sim/dxesim/CoreCalls.h"
#include "sim/dxesim/ImageRunner.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr const char* kKey = "hot_plug_controllers";

// Bus/device/function of a hot-plug controller from its device path: PciRoot, then one PCI node
// per bridge level; the bus of each level below the root is the bridge's secondary bus.
bool HpcAddress(Machine& m, const EFI_DEVICE_PATH_PROTOCOL* path, uint64_t* address, std::string* text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  unsigned bus = 0, dev = 0, fn = 0;
  bool any = false;
  for (int guard = 0; guard < 16; ++guard) {
    uint16_t length = static_cast<uint16_t>(p[2] | (p[3] << 8));
    if (p[0] == END_DEVICE_PATH_TYPE || length < 4) break;
    if (p[0] == HARDWARE_DEVICE_PATH && p[1] == HW_PCI_DP && length == 6) {
      if (any) {
        PciFunction* bridge = m.Pcie(0).Find(static_cast<uint8_t>(bus), static_cast<uint8_t>(dev), static_cast<uint8_t>(fn));
        if (!bridge) return false;
        bus = bridge->Get(pci::SECONDARY_BUS, 1);
      }
      fn = p[4];
      dev = p[5];
      any = true;
    }
    p += length;
  }
  if (!any) return false;
  *address = (uint64_t{bus} << 24) | (uint64_t{dev} << 16) | (uint64_t{fn} << 8);
  char t[40];
  std::snprintf(t, sizeof t, "%02X:%02X.%X", bus, dev, fn);
  *text = t;
  return true;
}

// The padding as QWORD address-space descriptors, ended by an end tag.
json PaddingJson(const uint8_t* p) {
  json list = json::array();
  if (!p) return list;
  for (int i = 0; i < 16 && p[0] == 0x8A; ++i) {
    uint64_t length, granularity;
    std::memcpy(&granularity, p + 6, 8);
    std::memcpy(&length, p + 38, 8);
    const char* kind = p[3] == 0 ? "memory" : p[3] == 1 ? "io" : p[3] == 2 ? "bus" : "other";
    std::string k = kind;
    if (p[3] == 0 && (p[5] & 0x06) == 0x06) k = "prefetchable memory";
    list.push_back({{"resource", k}, {"length", Hex(length)}, {"granularity", granularity}});
    uint16_t size = static_cast<uint16_t>(p[1] | (p[2] << 8));
    p += 3 + size;
  }
  return list;
}

}  // namespace

void PciEnumerationPhase(BootContext& boot) {
  const std::string event = "PCI enumeration: hot-plug controller list and padding";
  json& controllers = boot.State(kKey);
  controllers = json::array();
  auto* hpi = static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL*>(boot.platform.FindProtocol(board_guid::PCI_HOT_PLUG_INIT));
  if (!hpi) {
    boot.Skip(event, "no component installed EFI_PCI_HOT_PLUG_INIT_PROTOCOL");
    return;
  }
  boot.Guarded(event, [&] {
    UINTN count = 0;
    EFI_HPC_LOCATION* list = nullptr;
    EFI_STATUS s = hpi->GetRootHpcList(hpi, &count, &list);
    if (EFI_ERROR(s)) return "GetRootHpcList returned " + StatusText(s);
    for (UINTN i = 0; i < count && i < 64 && list; ++i) {
      json c;
      uint64_t address = 0;
      std::string bdf;
      if (!HpcAddress(boot.machine, list[i].HpcDevicePath, &address, &bdf)) {
        controllers.push_back({{"controller", i}, {"error", "device path names no PCI function"}});
        continue;
      }
      c["controller"] = bdf;
      EFI_HPC_STATE state = 0;
      c["initialize"] = StatusText(hpi->InitializeRootHpc(hpi, list[i].HpcDevicePath, address, nullptr, &state));
      void* padding = nullptr;
      EFI_HPC_PADDING_ATTRIBUTES attributes = EfiPaddingPciBus;
      EFI_STATUS ps = hpi->GetResourcePadding(hpi, list[i].HpcDevicePath, address, &state, &padding, &attributes);
      c["padding_status"] = StatusText(ps);
      if (!EFI_ERROR(ps)) c["padding"] = PaddingJson(static_cast<const uint8_t*>(padding));
      controllers.push_back(c);
    }
    return "GetRootHpcList listed " + std::to_string(count) + " controllers";
  });
}

ReportSection HotPlugSection() {
  ReportSection s;
  s.key = kKey;
  s.htmlTitle = "Hot-plug controllers";
  s.collect = [](BootContext& boot) {
    json& c = boot.State(kKey);
    return c.is_null() ? json::array() : c;
  };
  s.text = [](const json& controllers, std::ostream& o) {
    if (controllers.empty()) return;
    o << "\nHot-plug controllers\n";
    for (const auto& c : controllers) o << "  " << c.dump() << "\n";
  };
  return s;
}

}  // namespace sim
