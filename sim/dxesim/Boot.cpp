#include "sim/dxesim/Boot.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "acpitable/AcpiProtocols.h"
#include "acpitable/aml/AcpiSdt.h"
#include "sim/board/DefaultBoard.h"
#include "sim/board/acpi/BoardAcpi.h"
#include "sim/core/Hex.h"
#include "sim/dxesim/CoreCalls.h"
#include "sim/dxesim/ImageRunner.h"
#include "support/uefi/Guids.h"
#include "support/uefi/Pcd.h"

namespace sim {

namespace {

using nlohmann::json;

const std::map<std::string, std::string>& KnownGuids() {
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> m;
    auto add = [&](const EFI_GUID& g, const char* name) { m[GuidText(g)] = name; };
    add(HOB_LIST_GUID, "HOB list");
    add(DXE_SERVICES_TABLE_GUID, "DXE services table");
    add(EFI_ACPI_10_TABLE_GUID, "ACPI 1.0 RSDP");
    add(EFI_ACPI_20_TABLE_GUID, "ACPI 2.0 RSDP");
    add(EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL");
    add(EFI_DEVICE_PATH_PROTOCOL_GUID, "EFI_DEVICE_PATH_PROTOCOL");
    add(EFI_GLOBAL_VARIABLE_GUID, "EFI global variable");
    add(EFI_EVENT_GROUP_READY_TO_BOOT, "Ready to Boot event group");
    add(EFI_END_OF_DXE_EVENT_GROUP_GUID, "End of DXE event group");
    add(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "exit boot services event group");
    add(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, "virtual address change event group");
    add(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "EFI_SIMPLE_TEXT_INPUT_PROTOCOL");
    add(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL");
    add(EFI_EVENT_BEFORE_EXIT_BOOT_SERVICES_GUID, "before exit boot services event group");
    add(board_guid::CONSOLE_READY_SIGNAL, "ConsoleReadySignalProtocol");
    add(board_guid::PXE_BASE_CODE, "EFI_PXE_BASE_CODE_PROTOCOL");
    add(board_guid::GOP_VERSION, "GopVersionProtocol");
    add(board_guid::VERIFICATION_READY, "VerificationReadyProtocol");
    add(board_guid::FIRMWARE_VOLUME2, "EFI_FIRMWARE_VOLUME2_PROTOCOL");
    add(board_guid::PCI_ENUMERATION_COMPLETE, "EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL");
    add(board_guid::DXE_SMM_READY_TO_LOCK, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL");
    add(board_guid::SECURITY_ARCH, "EFI_SECURITY_ARCH_PROTOCOL");
    add(board_guid::SECURITY2_ARCH, "EFI_SECURITY2_ARCH_PROTOCOL");
    add(board_guid::PCI_HOT_PLUG_INIT, "EFI_PCI_HOT_PLUG_INIT_PROTOCOL");
    add(board_guid::RSC_HANDLER, "EFI_RSC_HANDLER_PROTOCOL");
    add(board_guid::STATUS_CODE_RUNTIME, "EFI_STATUS_CODE_RUNTIME_PROTOCOL");
    add(board_guid::PHAT_REFRESH_GROUP, "PhatRefreshEventGroup");
    add({0x15853D7C, 0x3DDF, 0x43E0, {0xA1, 0xCB, 0xEB, 0xF8, 0x5B, 0x8F, 0x87, 0x2C}}, "EFI_DEFERRED_IMAGE_LOAD_PROTOCOL");
    add(EFI_ACPI_TABLE_PROTOCOL_GUID, "EFI_ACPI_TABLE_PROTOCOL");
    add(EFI_ACPI_SDT_PROTOCOL_GUID, "EFI_ACPI_SDT_PROTOCOL");
    add(PCD_PROTOCOL_GUID, "PCD_PROTOCOL");
    add(EFI_PCD_PROTOCOL_GUID, "EFI_PCD_PROTOCOL");
    add({0x2A72D11E, 0x7376, 0x40F6, {0x9C, 0x68, 0x23, 0xFA, 0x2F, 0xE3, 0x63, 0xF1}}, "EFI_IMAGE_EXECUTION_INFO_TABLE");
    add({0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}, "SMBIOS table");
    add({0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}}, "SMBIOS 3.0 table");
    return m;
  }();
  return names;
}

std::string GuidName(const EFI_GUID& g) {
  auto it = KnownGuids().find(GuidText(g));
  return it == KnownGuids().end() ? "" : it->second;
}

std::string HexBytes(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// ---- The boot's steps.

struct Steps {
  json list = json::array();
  void Add(const std::string& event, const std::string& outcome, const std::string& detail) {
    list.push_back({{"event", event}, {"outcome", outcome}, {"detail", detail}});
  }
};

std::vector<uint8_t> Node(uint8_t type, uint8_t subType, const void* body, size_t size) {
  std::vector<uint8_t> n = {type, subType, static_cast<uint8_t>((4 + size) & 0xFF), static_cast<uint8_t>((4 + size) >> 8)};
  n.insert(n.end(), static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + size);
  return n;
}

// PciRoot(0x0)/Pci(0x0,0x1D)/HD(1,GPT,...)/\EFI\BOOT\BOOTX64.EFI: an OS loader on the PCH NVMe drive.
std::vector<uint8_t> OsLoaderPath() {
  std::vector<uint8_t> path;
  auto append = [&](std::vector<uint8_t> n) { path.insert(path.end(), n.begin(), n.end()); };
  uint32_t acpi[2] = {0x0A0341D0, 0};
  append(Node(ACPI_DEVICE_PATH, 0x01, acpi, sizeof acpi));
  uint8_t pci[2] = {0x00, 0x1D};  // function, device
  append(Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, pci, sizeof pci));
  uint8_t hd[38] = {};
  uint32_t partition = 1;
  uint64_t start = 2048, size = 204800;
  std::memcpy(hd, &partition, 4);
  std::memcpy(hd + 4, &start, 8);
  std::memcpy(hd + 12, &size, 8);
  const uint8_t signature[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  std::memcpy(hd + 20, signature, 16);
  hd[36] = 0x02;  // GPT
  hd[37] = 0x02;  // GUID signature
  append(Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, hd, sizeof hd));
  std::u16string file = u"\\EFI\\BOOT\\BOOTX64.EFI";
  append(Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, file.c_str(), (file.size() + 1) * 2));
  append(Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0));
  return path;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

// ---- ACPI tables reached from the RSDP.

struct AcpiTable {
  std::string signature;
  const uint8_t* data;
  uint32_t length;
};

std::vector<AcpiTable> CollectAcpi(Platform& platform) {
  std::vector<AcpiTable> out;
  auto* rsdp = static_cast<const uint8_t*>(platform.FindConfigurationTable(EFI_ACPI_20_TABLE_GUID));
  if (!rsdp) rsdp = static_cast<const uint8_t*>(platform.FindConfigurationTable(EFI_ACPI_10_TABLE_GUID));
  if (!rsdp || std::memcmp(rsdp, "RSD PTR ", 8) != 0) return out;
  uint32_t rsdpLength = rsdp[15] >= 2 ? 36 : 20;
  out.push_back({"RSDP", rsdp, rsdpLength});
  auto header = [&](uint64_t address, const char* expect) -> bool {
    if (address == 0) return false;
    const auto* t = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    uint32_t length;
    std::memcpy(&length, t + 4, 4);
    bool facs = std::memcmp(t, "FACS", 4) == 0;
    if (length < (facs ? 64u : 36u) || length > (16u << 20)) return false;
    if (expect && std::memcmp(t, expect, 4) != 0) return false;
    for (const auto& seen : out)
      if (seen.data == t) return false;
    out.push_back({std::string(reinterpret_cast<const char*>(t), 4), t, length});
    return true;
  };
  uint32_t rsdt;
  std::memcpy(&rsdt, rsdp + 16, 4);
  uint64_t xsdt = 0;
  if (rsdp[15] >= 2) std::memcpy(&xsdt, rsdp + 24, 8);
  size_t first = out.size();
  if (xsdt) header(xsdt, "XSDT");
  if (rsdt) header(rsdt, "RSDT");
  size_t roots = out.size();
  for (size_t r = first; r < roots; ++r) {
    bool wide = out[r].signature == "XSDT";
    size_t entry = wide ? 8 : 4;
    size_t count = (out[r].length - 36) / entry;
    for (size_t i = 0; i < count && i < 256; ++i) {
      uint64_t address = 0;
      std::memcpy(&address, out[r].data + 36 + i * entry, entry);
      header(address, nullptr);
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].signature != "FACP" || out[i].length < 44) continue;
    const uint8_t* f = out[i].data;
    uint32_t facs32, dsdt32;
    std::memcpy(&facs32, f + 36, 4);
    std::memcpy(&dsdt32, f + 40, 4);
    uint64_t xfacs = 0, xdsdt = 0;
    if (out[i].length >= 148) {
      std::memcpy(&xfacs, f + 132, 8);
      std::memcpy(&xdsdt, f + 140, 8);
    }
    header(xdsdt ? xdsdt : dsdt32, "DSDT");
    header(xfacs ? xfacs : facs32, "FACS");
  }
  return out;
}

json AcpiJson(const std::vector<AcpiTable>& tables) {
  json list = json::array();
  for (const auto& t : tables) {
    json e = {{"signature", t.signature}, {"length", t.length},
              {"address", Hex(reinterpret_cast<uintptr_t>(t.data))}};
    if (t.signature != "RSDP" && t.signature != "FACS" && t.length >= 36) {
      e["revision"] = t.data[8];
      e["oem_id"] = std::string(reinterpret_cast<const char*>(t.data + 10), 6);
      e["oem_table_id"] = std::string(reinterpret_cast<const char*>(t.data + 16), 8);
      uint32_t rev;
      std::memcpy(&rev, t.data + 24, 4);
      e["oem_revision"] = Hex(rev);
      uint8_t sum = 0;
      for (uint32_t i = 0; i < t.length; ++i) sum = static_cast<uint8_t>(sum + t.data[i]);
      e["checksum_ok"] = sum == 0;
    }
    list.push_back(e);
  }
  return list;
}

void WriteTables(const std::vector<AcpiTable>& tables, const std::string& dir, json& written) {
  std::filesystem::create_directories(dir);
  std::map<std::string, int> seen;
  for (const auto& t : tables) {
    int n = seen[t.signature]++;
    std::string name = t.signature + (n ? std::to_string(n) : "") + ".dat";
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(t.data), t.length);
    written.push_back((std::filesystem::path(dir) / name).string());
  }
}

}  // namespace

json RunBoot(const BootOptions& options) {
  PlatformOptions po;
  po.variableFile = options.nvramFile;
  ImageRunner runner(po, DefaultMachineConfig());
  Platform& platform = runner.platform();
  Machine& machine = runner.machine();
  BuildDefaultMachine(machine);
  SetBoardAcpiPcds(platform);  // the ACPI identity the table driver reads
  ConfigureDefaultPlatform(platform);
  BoardComponents components(platform);
  if (options.prepare) options.prepare(runner);
  Steps steps;
  auto notReached = [&](const std::string& event) { steps.Add(event, "not reached", "the boot stopped earlier"); };
  // Runs one step of the boot under the stop guard; returns false when the boot stopped in it.
  auto guarded = [&](const std::string& event, const std::function<std::string()>& work) {
    if (runner.Stopped()) {
      notReached(event);
      return false;
    }
    std::string detail;
    if (auto stop = runner.Guarded([&] { detail = work(); })) {
      steps.Add(event, "stopped", *stop);
      return false;
    }
    steps.Add(event, "done", detail);
    return true;
  };

  // The core's own components, there before any driver.
  for (const BoardProtocol& p : components.CoreProtocols())
    guarded("install " + p.name, [&] {
      return platform.InstallProtocol(p.guid, p.interface) ? std::string("installed") : std::string("the install failed");
    });

  // Dispatch: each image in order; once Security2 exists, the core asks it about each load.
  json images = json::array();
  for (const char* name : BOOT_IMAGES) {
    std::string path = (std::filesystem::path(options.imagesDir) / (std::string(name) + ".efi")).string();
    json entry = {{"name", name}, {"path", path}};
    if (runner.Stopped()) {
      entry["entered"] = false;
      entry["error"] = "not dispatched: the boot stopped earlier";
      images.push_back(entry);
      continue;
    }
    ImageRun& run = runner.Load(path);
    entry["loaded"] = run.image != nullptr;
    if (!run.image) {
      entry["entered"] = false;
      entry["error"] = run.error;
      images.push_back(entry);
      continue;
    }
    entry["base"] = Hex(reinterpret_cast<uintptr_t>(run.image->Base()));
    entry["size"] = run.image->Size();
    entry["preferred_base"] = Hex(run.image->PreferredBase());
    auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(platform.FindProtocol(board_guid::SECURITY2_ARCH));
    bool allowed = true;
    if (security2) {
      std::vector<uint8_t> bytes = ReadFile(path);
      EFI_STATUS auth = EFI_ABORTED;
      auto stop = runner.Guarded([&] {
        auth = security2->FileAuthentication(security2,
                                             reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(run.devicePath.data()),
                                             bytes.data(), bytes.size(), FALSE);
      });
      entry["authentication"] = stop ? "stopped: " + *stop : StatusText(auth);
      allowed = !stop && auth == EFI_SUCCESS;
    }
    if (allowed) runner.Enter(run);
    entry["entered"] = run.entered;
    entry["status"] = StatusText(run.status);
    if (!run.stopped.empty()) entry["stopped"] = run.stopped;
    images.push_back(entry);
  }

  // The board's ACPI tables (iasl-compiled ASL, embedded) through the ACPI table protocol.
  {
    const std::string event = "install the board's ACPI tables";
    if (!platform.FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID)) {
      steps.Add(event, runner.Stopped() ? "not reached" : "skipped", "no component installed EFI_ACPI_TABLE_PROTOCOL");
    } else {
      guarded(event, [&] {
        std::string detail;
        for (const auto& item : InstallBoardAcpiTables(platform).items)
          detail += (detail.empty() ? "" : ", ") + item.name + " " + StatusText(item.status) + " key " +
                    std::to_string(item.key);
        return detail;
      });
    }
  }

  // Protocol installations of the board's other components.
  for (const BoardProtocol& p : components.EarlyProtocols()) {
    std::string event = "install " + p.name;
    if (!p.absentReason.empty()) {
      steps.Add(event, runner.Stopped() ? "not reached" : "skipped", p.absentReason);
      continue;
    }
    guarded(event, [&] {
      EFI_HANDLE h = platform.InstallProtocol(p.guid, p.interface);
      return h ? std::string("installed") : std::string("the install failed");
    });
  }

  // PCI enumeration: the bus driver asks the hot-plug protocol about every root hot-plug
  // controller, then announces that enumeration is complete.
  const std::string hotPlugEvent = "PCI enumeration: hot-plug controller list and padding";
  json hotPlug = json::array();
  auto* hpi = static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL*>(platform.FindProtocol(board_guid::PCI_HOT_PLUG_INIT));
  if (!hpi) {
    steps.Add(hotPlugEvent, runner.Stopped() ? "not reached" : "skipped",
              "no component installed EFI_PCI_HOT_PLUG_INIT_PROTOCOL");
  } else {
    guarded(hotPlugEvent, [&] {
      UINTN count = 0;
      EFI_HPC_LOCATION* list = nullptr;
      EFI_STATUS s = hpi->GetRootHpcList(hpi, &count, &list);
      if (EFI_ERROR(s)) return "GetRootHpcList returned " + StatusText(s);
      for (UINTN i = 0; i < count && i < 64 && list; ++i) {
        json c;
        uint64_t address = 0;
        std::string bdf;
        if (!HpcAddress(machine, list[i].HpcDevicePath, &address, &bdf)) {
          hotPlug.push_back({{"controller", i}, {"error", "device path names no PCI function"}});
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
        hotPlug.push_back(c);
      }
      return "GetRootHpcList listed " + std::to_string(count) + " controllers";
    });
  }
  guarded("install EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL", [&] {
    return platform.InstallProtocol(board_guid::PCI_ENUMERATION_COMPLETE, nullptr) ? "installed" : "the install failed";
  });
  guarded("console ready: install " + components.ConsoleReady().name, [&] {
    return platform.InstallProtocol(components.ConsoleReady().guid, components.ConsoleReady().interface)
               ? "installed"
               : "the install failed";
  });
  guarded("End of DXE", [&] {
    platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    return std::string("event group signalled");
  });
  guarded("DXE SMM ready to lock", [&] {
    return platform.InstallProtocol(board_guid::DXE_SMM_READY_TO_LOCK, nullptr) ? "installed" : "the install failed";
  });

  // An image load after End of DXE: the OS loader from the NVMe drive, through Security2.
  const std::string loadEvent = "image load through EFI_SECURITY2_ARCH_PROTOCOL (OS loader from disk)";
  auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(platform.FindProtocol(board_guid::SECURITY2_ARCH));
  std::string sample = (std::filesystem::path(options.imagesDir) / "CallbackTestImage.efi").string();
  if (!security2) {
    steps.Add(loadEvent, runner.Stopped() ? "not reached" : "skipped", "no component installed EFI_SECURITY2_ARCH_PROTOCOL");
  } else if (!std::filesystem::exists(sample)) {
    steps.Add(loadEvent, "skipped", "no sample image at " + sample);
  } else {
    guarded(loadEvent, [&] {
      std::vector<uint8_t> bytes = ReadFile(sample);
      std::vector<uint8_t> path = OsLoaderPath();
      EFI_STATUS s = security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                                   bytes.data(), bytes.size(), TRUE);
      return "FileAuthentication returned " + StatusText(s);
    });
  }
  guarded("Ready to Boot", [&] {
    platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    return std::string("event group signalled");
  });
  guarded("PHAT refresh event group", [&] {
    platform.SignalEventGroup(board_guid::PHAT_REFRESH_GROUP);
    return std::string("event group signalled once");
  });
  guarded("exit-boot-services progress code (0x03101019)", [&] {
    size_t listeners = components.Listeners();
    EFI_STATUS s = components.ReportStatusCode(EFI_PROGRESS_CODE, EXIT_BOOT_SERVICES_PROGRESS_CODE);
    return "reported to " + std::to_string(listeners) + " listener(s): " + StatusText(s);
  });
  guarded("ExitBootServices", [&] { return "returned " + StatusText(platform.ExitBootServices()); });
  guarded("virtual address change", [&] {
    return "SetVirtualAddressMap returned " + StatusText(platform.VirtualAddressChange(0x7F0000000000));
  });

  // ---- What the boot produced.
  json report;
  report["board"] = "default";
  report["images_dir"] = options.imagesDir;
  report["images"] = images;
  report["steps"] = steps.list;
  report["stopped"] = runner.Stopped() ? json(runner.StopReason()) : json(nullptr);
  report["virtual_time_ns"] = platform.clock().Nanoseconds();
  json trace = json::array();
  for (const auto& e : platform.trace().Events())
    trace.push_back({{"time_ns", e.timeNs}, {"kind", e.kind}, {"text", e.text}});
  report["trace"] = trace;

  json produced;
  json tables = json::array();
  for (const auto& t : platform.ConfigurationTables())
    tables.push_back({{"guid", GuidText(t.VendorGuid)}, {"name", GuidName(t.VendorGuid)},
                      {"address", Hex(reinterpret_cast<uintptr_t>(t.VendorTable))}});
  produced["configuration_tables"] = tables;
  json protocols = json::array();
  std::map<EFI_HANDLE, int> handleNumbers;
  for (const auto& p : platform.Protocols()) {
    int n = handleNumbers.emplace(p.handle, static_cast<int>(handleNumbers.size()) + 1).first->second;
    protocols.push_back({{"handle", n}, {"guid", GuidText(p.guid)}, {"name", GuidName(p.guid)},
                         {"interface", Hex(reinterpret_cast<uintptr_t>(p.interface))}});
  }
  produced["protocols"] = protocols;
  json variables = json::array();
  for (const auto& v : platform.Variables())
    variables.push_back({{"name", Utf8(v.name)}, {"guid", GuidText(v.guid)}, {"attributes", Hex(v.attributes)},
                         {"size", v.data.size()}, {"data", HexBytes(v.data.data(), std::min<size_t>(v.data.size(), 64))}});
  produced["variables"] = variables;
  auto acpi = CollectAcpi(platform);
  produced["acpi_tables"] = AcpiJson(acpi);
  produced["hot_plug_controllers"] = hotPlug;
  produced["console"] = platform.ConsoleText();
  if (auto reset = platform.Reset())
    produced["reset"] = {{"type", static_cast<int>(reset->type)}, {"status", StatusText(reset->status)}};
  produced["mistakes"] = platform.Mistakes();
  if (!options.outDir.empty()) {
    json written = json::array();
    WriteTables(acpi, options.outDir, written);
    produced["files_written"] = written;
  }
  report["produced"] = produced;

  json m;
  json post = json::array();
  for (const auto& w : machine.PostCodes().Log()) post.push_back(Hex(w.value));
  m["post_codes"] = post;
  json cpus = json::array();
  for (const Cpu& cpu : machine.Cpus()) {
    json c = {{"apic_id", cpu.apicId}, {"bsp", cpu.bsp},
              {"mtrr_def_type", Hex(cpu.msrs.at(msr::IA32_MTRR_DEF_TYPE))}, {"wbinvd", cpu.wbinvdCount},
              {"cr0", Hex(cpu.cr0)}, {"interrupts_enabled", cpu.interruptsEnabled}};
    json variable = json::array();
    for (unsigned i = 0; i < cpu.VariableMtrrCount(); ++i) {
      uint64_t base = cpu.msrs.at(msr::IA32_MTRR_PHYSBASE0 + 2 * i), mask = cpu.msrs.at(msr::IA32_MTRR_PHYSBASE0 + 2 * i + 1);
      if (mask & (1u << 11)) variable.push_back({{"base", Hex(base)}, {"mask", Hex(mask)}});
    }
    c["variable_mtrrs"] = variable;
    cpus.push_back(c);
  }
  m["cpus"] = cpus;
  json pciList = json::array();
  for (unsigned segment = 0; segment < 2; ++segment)
    for (const auto& f : machine.Pcie(segment).Enumerate()) {
      char bdf[24];
      std::snprintf(bdf, sizeof bdf, "%u/%02X:%02X.%X", segment, f.bus, f.device, f.function);
      char ids[16];
      std::snprintf(ids, sizeof ids, "%04X:%04X", f.model->Get(pci::VENDOR_ID, 2), f.model->Get(pci::DEVICE_ID, 2));
      json e = {{"function", bdf}, {"ids", ids}, {"name", f.model->Name()}};
      if (f.model->IsBridge())
        e["buses"] = Hex(f.model->Get(pci::SECONDARY_BUS, 1)) + "-" + Hex(f.model->Get(pci::SUBORDINATE_BUS, 1));
      pciList.push_back(e);
    }
  m["pci"] = pciList;
  m["unclaimed_accesses"] = machine.UnclaimedAccesses();
  m["pm_timer_reads"] = machine.PmIo().TimerReads();
  report["machine"] = m;
  // Paths (the images folder, file names in errors and traces) are bytes from the command line
  // and the file system, not necessarily UTF-8; a report that cannot be serialised would end
  // the program at its first dump. Invalid sequences become U+FFFD.
  return json::parse(report.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string BootReportText(const json& r) {
  std::ostringstream o;
  auto str = [](const json& j, const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string(); };
  o << "dxesim boot: " << r["board"].get<std::string>() << " board, images from " << str(r, "images_dir") << "\n\n";
  o << "Images (dispatch order)\n";
  for (const auto& i : r["images"]) {
    o << "  " << i["name"].get<std::string>() << ": ";
    if (i.value("entered", false)) {
      o << "entry returned " << str(i, "status") << " (loaded at " << str(i, "base") << ", linked for "
        << str(i, "preferred_base") << ")";
      if (i.contains("authentication")) o << ", Security2 said " << str(i, "authentication");
    } else if (i.contains("authentication")) {
      o << "not started: Security2 said " << str(i, "authentication");
    } else {
      o << str(i, "error");
    }
    if (i.contains("stopped")) o << "; stopped the boot: " << str(i, "stopped");
    o << "\n";
  }
  o << "\nBoot events\n";
  for (const auto& s : r["steps"])
    o << "  [" << s["outcome"].get<std::string>() << "] " << s["event"].get<std::string>()
      << (s["detail"].get<std::string>().empty() ? "" : ": " + s["detail"].get<std::string>()) << "\n";
  if (r["stopped"].is_string()) o << "  the boot stopped: " << r["stopped"].get<std::string>() << "\n";
  o << "\nTrace (" << r["trace"].size() << " events)\n";
  for (const auto& e : r["trace"]) {
    char t[32];
    std::snprintf(t, sizeof t, "%12.6f", e["time_ns"].get<uint64_t>() / 1e9);
    std::string text = e["text"].get<std::string>();
    // Name the GUIDs the trace records (installs, event groups) where the name is known.
    EFI_GUID g;
    if (ParseGuid(text, &g) && !GuidName(g).empty()) text += " (" + GuidName(g) + ")";
    o << "  " << t << " s  " << e["kind"].get<std::string>() << "  " << text << "\n";
  }
  const json& p = r["produced"];
  o << "\nConfiguration tables\n";
  for (const auto& t : p["configuration_tables"])
    o << "  " << t["guid"].get<std::string>() << "  " << t["name"].get<std::string>() << "\n";
  o << "\nInstalled protocols\n";
  for (const auto& t : p["protocols"])
    o << "  handle " << t["handle"].get<int>() << "  " << t["guid"].get<std::string>() << "  " << t["name"].get<std::string>() << "\n";
  o << "\nVariables\n";
  if (p["variables"].empty()) o << "  (none)\n";
  for (const auto& v : p["variables"])
    o << "  " << v["name"].get<std::string>() << " " << v["guid"].get<std::string>() << " attributes "
      << v["attributes"].get<std::string>() << ", " << v["size"].get<size_t>() << " bytes\n";
  o << "\nACPI tables\n";
  if (p["acpi_tables"].empty()) o << "  (no RSDP published)\n";
  for (const auto& t : p["acpi_tables"]) {
    o << "  " << t["signature"].get<std::string>() << "  " << t["length"].get<uint32_t>() << " bytes";
    if (t.contains("oem_id")) o << "  OEM \"" << t["oem_id"].get<std::string>() << "\" \"" << t["oem_table_id"].get<std::string>() << "\"";
    if (t.contains("checksum_ok") && !t["checksum_ok"].get<bool>()) o << "  BAD CHECKSUM";
    o << "\n";
  }
  if (!p["hot_plug_controllers"].empty()) {
    o << "\nHot-plug controllers\n";
    for (const auto& c : p["hot_plug_controllers"]) o << "  " << c.dump() << "\n";
  }
  if (p.contains("files_written"))
    for (const auto& f : p["files_written"]) o << "  wrote " << f.get<std::string>() << "\n";
  if (!p["console"].get<std::string>().empty()) o << "\nConsole output\n" << p["console"].get<std::string>() << "\n";
  if (!p["mistakes"].empty()) {
    o << "\nDriver mistakes the platform detected\n";
    for (const auto& m : p["mistakes"]) o << "  " << m.get<std::string>() << "\n";
  }
  const json& m = r["machine"];
  o << "\nMachine\n  POST codes:";
  for (const auto& c : m["post_codes"]) o << " " << c.get<std::string>();
  o << "\n";
  for (const auto& c : m["cpus"])
    o << "  CPU " << c["apic_id"].get<uint32_t>() << (c["bsp"].get<bool>() ? " (BSP)" : "") << ": MTRR default type "
      << c["mtrr_def_type"].get<std::string>() << ", " << c["variable_mtrrs"].size() << " variable MTRRs set, WBINVD x"
      << c["wbinvd"].get<uint64_t>() << "\n";
  o << "  PCI functions (root bridge/bus:device.function):\n";
  for (const auto& f : m["pci"])
    o << "    " << f["function"].get<std::string>() << "  " << f["ids"].get<std::string>() << "  " << f["name"].get<std::string>()
      << (f.contains("buses") ? "  (buses " + f["buses"].get<std::string>() + ")" : "") << "\n";
  o << "  virtual time " << r["virtual_time_ns"].get<uint64_t>() / 1e9 << " s, " << m["pm_timer_reads"].get<uint64_t>()
    << " PM-timer reads, " << m["unclaimed_accesses"].get<uint64_t>() << " accesses no device claimed\n";
  return o.str();
}

}  // namespace sim
