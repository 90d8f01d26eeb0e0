/*
 * Runs a simulated DXE boot over a folder of driver images and returns what happened as one JSON
 * report, which BootReportText can turn into plain text. RunBoot sets up machine, platform and
 * board, then walks the ordered BootPhases list, calling the report sections' hooks before and
 * after each phase. The phases share a BootContext, whose Guarded runs work that may stop the boot
 * and logs the outcome as a step. A stop does not end the walk: the phases here then log their
 * steps as not reached. Once the walk is over, CoreProduced, the sections and MachineReport
 * collect the end state.
 */
#include "sim/dxesim/Boot.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "acpitable/AcpiProtocols.h"
#include "acpitable/aml/AcpiSdt.h"
#include "imageauth/PublishedTables.h"
#include "sim/board/BoardInitBoard.h"
#include "sim/board/DefaultBoard.h"
#include "sim/board/acpi/BoardAcpi.h"
#include "sim/core/Hex.h"
#include "imageauth/SecurityProtocols.h"
#include "sim/dxesim/ImageRunner.h"
#include "sim/dxesim/sections/Sections.h"
#include "support/uefi/AfterReadyToBoot.h"
#include "support/uefi/DriverBinding.h"
#include "support/uefi/Guids.h"
#include "support/uefi/Smbios.h"
#include "support/uefi/Pcd.h"

namespace sim {

using nlohmann::json;

namespace {

// Keyed by the text GuidText gives, so a lookup has to format its GUID the same way. The map is
// built on the first call and shared afterwards; adding the same GUID twice would keep the later
// name.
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
    add(EFI_EVENT_GROUP_AFTER_READY_TO_BOOT, "after Ready to Boot event group");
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
    add(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, "EFI_DEFERRED_IMAGE_LOAD_PROTOCOL");
    add(EFI_ACPI_TABLE_PROTOCOL_GUID, "EFI_ACPI_TABLE_PROTOCOL");
    add(EFI_ACPI_SDT_PROTOCOL_GUID, "EFI_ACPI_SDT_PROTOCOL");
    add(PCD_PROTOCOL_GUID, "PCD_PROTOCOL");
    add(EFI_PCD_PROTOCOL_GUID, "EFI_PCD_PROTOCOL");
    add({0x2A72D11E, 0x7376, 0x40F6, {0x9C, 0x68, 0x23, 0xFA, 0x2F, 0xE3, 0x63, 0xF1}}, "EFI_IMAGE_EXECUTION_INFO_TABLE");
    add(EFI_IMAGE_SECURITY_DATABASE_GUID, "image execution information table (image security database GUID)");
    add(DB_AUTHORITY_RECORD_GUID, "DbAuthorityRecord");
    add(SMBIOS_TABLE_GUID, "SMBIOS table");
    add(SMBIOS3_TABLE_GUID, "SMBIOS 3.0 table");
    add(EFI_SMBIOS_PROTOCOL_GUID, "EFI_SMBIOS_PROTOCOL");
    add(EFI_DRIVER_BINDING_PROTOCOL_GUID, "EFI_DRIVER_BINDING_PROTOCOL");
    return m;
  }();
  return names;
}

}  // namespace

// An unknown GUID gives an empty string, not an error. BootReportText relies on this to decide
// whether a trace line gets a name appended.
std::string GuidName(const EFI_GUID& g) {
  auto it = KnownGuids().find(GuidText(g));
  return it == KnownGuids().end() ? "" : it->second;
}

// Two digits per byte, high half first and without separators: {0x1F, 0x03} becomes "1F03". With n
// of 0 the pointer is not read, so an empty vector's data() is fine.
std::string HexBytes(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string LowerHexBytes(const std::vector<uint8_t>& bytes) {
  std::string s = HexBytes(bytes.data(), bytes.size());
  // The cast to unsigned char keeps the argument in the range std::tolower is defined for,
  // whatever the sign of char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- The context phases and sections share.

BootContext::BootContext(ImageRunner& r, BoardComponents& c, const BootOptions& o, json& rep)
    : runner(r), platform(r.platform()), machine(r.machine()), components(c), options(o), report(rep) {}

// The time is the virtual clock's at the moment of recording. For work run through Guarded that is
// after the work has ended, so the step's time includes whatever virtual time the work used.
void BootContext::Step(const std::string& event, const std::string& outcome, const std::string& detail) {
  report["steps"].push_back({{"event", event}, {"outcome", outcome}, {"detail", detail},
                             {"time_ns", platform.clock().Nanoseconds()}});
}

bool BootContext::Stopped() const { return runner.Stopped(); }

// An earlier stop takes precedence over the caller's reason: once the boot has stopped, the step
// reads "not reached" even if a component was also absent.
void BootContext::Skip(const std::string& event, const std::string& reason) {
  if (Stopped())
    Step(event, "not reached", "the boot stopped earlier");
  else
    Step(event, "skipped", reason);
}

// Runs one piece of boot work and logs exactly one step for it: "not reached", "stopped" or
// "done". True means only that the work ran to its end. Work that reports a failure in its
// returned text, such as "the install failed", still counts as done, so a reader has to look at
// the detail too.
bool BootContext::Guarded(const std::string& event, const std::function<std::string()>& work) {
  if (Stopped()) {
    Step(event, "not reached", "the boot stopped earlier");
    return false;
  }
  std::string detail;
  // The runner hands back a reason when the work was cut short. In that case detail was never
  // assigned, so the reason takes its place in the step.
  if (auto stop = runner.Guarded([&] { detail = work(); })) {
    Step(event, "stopped", *stop);
    return false;
  }
  Step(event, "done", detail);
  return true;
}

namespace {

// Builds one device path node: type, subtype, a 16-bit little-endian length, then the body. The
// length counts the 4-byte header as well, so a 38-byte body gives 42, stored as 0x2A 0x00. Bodies
// must stay at or below 65531 bytes for the length to fit. A null body with size 0 yields a bare
// header, as the end node needs.
std::vector<uint8_t> Node(uint8_t type, uint8_t subType, const void* body, size_t size) {
  std::vector<uint8_t> n = {type, subType, static_cast<uint8_t>((4 + size) & 0xFF), static_cast<uint8_t>((4 + size) >> 8)};
  n.insert(n.end(), static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + size);
  return n;
}

// PciRoot(0x0)/Pci(0x0,0x1D)/HD(1,GPT,...)/\EFI\BOOT\BOOTX64.EFI: an OS loader on the PCH NVMe drive.
std::vector<uint8_t> OsLoaderPath() {
  std::vector<uint8_t> path;
  auto append = [&](std::vector<uint8_t> n) { path.insert(path.end(), n.begin(), n.end()); };
  // Hardware ID followed by unique ID; the zero is the 0x0 in PciRoot(0x0).
  uint32_t acpi[2] = {0x0A0341D0, 0};
  append(Node(ACPI_DEVICE_PATH, 0x01, acpi, sizeof acpi));
  uint8_t pci[2] = {0x00, 0x1D};  // function, device
  append(Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, pci, sizeof pci));
  // Body of the hard drive node, filled by offset: partition number at 0, start block at 4, block
  // count at 12, signature at 20, partition format at 36, signature type at 37. The 64-bit fields
  // sit at offsets that are not multiples of 8, so memcpy into a byte array avoids the padding a
  // plain struct would bring.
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
  // The terminating zero belongs to the node: 21 characters plus the terminator make 22 UTF-16
  // units, 44 bytes, and 48 with the header.
  append(Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, file.c_str(), (file.size() + 1) * 2));
  // Code that walks a device path stops at this node, having no total length to go by. The
  // complete path is 12 + 6 + 42 + 48 + 4 = 112 bytes.
  append(Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0));
  return path;
}

// Reads in binary mode so no line-end translation alters the image bytes. A file that cannot be
// opened gives an empty vector rather than an error, so callers establish beforehand that the file
// is there.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- The boot's phases, in boot order.

// The core's own components, there before any driver.
void CoreProtocolsPhase(BootContext& boot) {
  for (const BoardProtocol& p : boot.components.CoreProtocols())
    boot.Guarded("install " + p.name, [&] {
      // A failed install does not end the loop; it shows up only as the detail of a step marked
      // done.
      return boot.platform.InstallProtocol(p.guid, p.interface) ? std::string("installed")
                                                                 : std::string("the install failed");
    });
}

// Dispatch: each image in order; once Security2 exists, the core asks it about each load.
void DispatchPhase(BootContext& boot) {
  // Each name in BOOT_IMAGES leaves one entry here, whether it was entered, refused, failed to
  // load or was never tried, so the list always mirrors the dispatch order. Which fields an entry
  // has depends on how far the image got.
  json& images = boot.report["images"];
  for (const char* name : BOOT_IMAGES) {
    std::string path = (std::filesystem::path(boot.options.imagesDir) / (std::string(name) + ".efi")).string();
    json entry = {{"name", name}, {"path", path}};
    // Tested again for every image, since the entry point or the authentication of the one before
    // may have stopped the boot. The remaining images are listed but not loaded.
    if (boot.Stopped()) {
      entry["entered"] = false;
      entry["error"] = "not dispatched: the boot stopped earlier";
      images.push_back(entry);
      continue;
    }
    ImageRun& run = boot.runner.Load(path);
    entry["loaded"] = run.image != nullptr;
    // A load failure concerns this image alone: its error is recorded and dispatch moves on to the
    // next one.
    if (!run.image) {
      entry["entered"] = false;
      entry["error"] = run.error;
      images.push_back(entry);
      continue;
    }
    entry["base"] = Hex(reinterpret_cast<uintptr_t>(run.image->Base()));
    entry["size"] = run.image->Size();
    entry["preferred_base"] = Hex(run.image->PreferredBase());
    // Looked up afresh for each image because a driver entered earlier in this loop may be the one
    // that installs the protocol. Images dispatched before that are entered without being asked
    // about, and their entries have no "authentication" field.
    auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(boot.platform.FindProtocol(board_guid::SECURITY2_ARCH));
    bool allowed = true;
    if (security2) {
      // The protocol is given the file's bytes as they are on disk, read separately from the image
      // the runner has loaded.
      std::vector<uint8_t> bytes = ReadFile(path);
      // Starts as a failure so that a call which stops before returning a status can never look
      // like a success.
      EFI_STATUS auth = EFI_ABORTED;
      auto stop = boot.runner.Guarded([&] {
        // The final FALSE is the boot policy: this load does not come from the boot manager.
        // OsLoaderLoadPhase passes TRUE for the OS loader.
        auth = security2->FileAuthentication(security2,
                                             reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(run.devicePath.data()),
                                             bytes.data(), bytes.size(), FALSE);
      });
      entry["authentication"] = stop ? "stopped: " + *stop : StatusText(auth);
      // Only a plain EFI_SUCCESS lets the image run; any other status keeps it from being entered
      // while dispatch goes on. If the call itself stopped the boot, the images after it are
      // listed as not dispatched.
      allowed = !stop && auth == EFI_SUCCESS;
    }
    if (allowed) boot.runner.Enter(run);
    entry["entered"] = run.entered;
    // Written even when the image was not entered, so it means an entry point's return value only
    // where "entered" is true. BootReportText prints it only in that case.
    entry["status"] = StatusText(run.status);
    if (!run.stopped.empty()) entry["stopped"] = run.stopped;
    images.push_back(entry);
  }
}

// The board's ACPI tables (iasl-compiled ASL, embedded) through the ACPI table protocol.
void BoardAcpiTablesPhase(BootContext& boot) {
  const std::string event = "install the board's ACPI tables";
  // Depends on the dispatch phase: the table protocol has to be installed before this phase runs.
  // Without it the step is skipped with a reason and no table is offered.
  if (!boot.platform.FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID)) {
    boot.Skip(event, "no component installed EFI_ACPI_TABLE_PROTOCOL");
    return;
  }
  boot.Guarded(event, [&] {
    std::string detail;
    // Every table contributes its own status and key to the one step, joined by commas, so a
    // single failing table can be told from the others.
    for (const auto& item : InstallBoardAcpiTables(boot.platform).items)
      detail += (detail.empty() ? "" : ", ") + item.name + " " + StatusText(item.status) + " key " +
                std::to_string(item.key);
    return detail;
  });
}

// Protocol installations of the board's other components.
void EarlyProtocolsPhase(BootContext& boot) {
  for (const BoardProtocol& p : boot.components.EarlyProtocols()) {
    std::string event = "install " + p.name;
    // A non-empty reason marks a component this board setup lacks. It is logged as skipped,
    // keeping it visible in the report, and nothing is installed for it.
    if (!p.absentReason.empty()) {
      boot.Skip(event, p.absentReason);
      continue;
    }
    boot.Guarded(event, [&] {
      EFI_HANDLE h = boot.platform.InstallProtocol(p.guid, p.interface);
      return h ? std::string("installed") : std::string("the install failed");
    });
  }
}

// Installs a signal protocol (no interface) as the step `event`.
void InstallSignal(BootContext& boot, const std::string& event, const EFI_GUID& guid) {
  boot.Guarded(event, [&] {
    return boot.platform.InstallProtocol(guid, nullptr) ? std::string("installed") : std::string("the install failed");
  });
}

// The detail is returned only after signalling has come back. If a notification stops the boot,
// the step carries the stop reason instead of claiming the group was signalled.
void SignalGroup(BootContext& boot, const std::string& event, const EFI_GUID& group, const std::string& detail) {
  boot.Guarded(event, [&] {
    boot.platform.SignalEventGroup(group);
    return detail;
  });
}

void ConsoleReadyPhase(BootContext& boot) {
  const BoardProtocol& console = boot.components.ConsoleReady();
  boot.Guarded("console ready: install " + console.name, [&] {
    return boot.platform.InstallProtocol(console.guid, console.interface) ? "installed" : "the install failed";
  });
}

// An image load after End of DXE: the OS loader from the NVMe drive, through Security2.
void OsLoaderLoadPhase(BootContext& boot) {
  const std::string event = "image load through EFI_SECURITY2_ARCH_PROTOCOL (OS loader from disk)";
  // Looked up before anything is read, because the phase has nothing to ask without the protocol.
  // The sample file is checked second, so when both are missing the report names the protocol.
  auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(boot.platform.FindProtocol(board_guid::SECURITY2_ARCH));
  std::string sample = (std::filesystem::path(boot.options.imagesDir) / "CallbackTestImage.efi").string();
  if (!security2) {
    boot.Skip(event, "no component installed EFI_SECURITY2_ARCH_PROTOCOL");
  } else if (!std::filesystem::exists(sample)) {
    boot.Skip(event, "no sample image at " + sample);
  } else {
    boot.Guarded(event, [&] {
      std::vector<uint8_t> bytes = ReadFile(sample);
      std::vector<uint8_t> path = OsLoaderPath();
      // The bytes come from CallbackTestImage.efi while the path names the loader on the NVMe
      // drive, so the drivers judge the sample as if it had been read from disk. TRUE marks it as
      // a boot manager load. Only the verdict is recorded in this phase; the image is not entered
      // here.
      EFI_STATUS s = security2->FileAuthentication(
          security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), bytes.data(), bytes.size(), TRUE);
      return "FileAuthentication returned " + StatusText(s);
    });
  }
}

void ExitBootServicesProgressCodePhase(BootContext& boot) {
  boot.Guarded("exit-boot-services progress code (0x03101019)", [&] {
    // Counted before the report goes out, so the number is not affected by anything a listener
    // does while handling the code.
    size_t listeners = boot.components.Listeners();
    EFI_STATUS s = boot.components.ReportStatusCode(EFI_PROGRESS_CODE, EXIT_BOOT_SERVICES_PROGRESS_CODE);
    return "reported to " + std::to_string(listeners) + " listener(s): " + StatusText(s);
  });
}

}  // namespace

// The single place that fixes boot order. Dispatch comes before the phases that look up protocols
// the drivers install, and the exit-boot-services steps come last. RunBoot passes each name to the
// sections' hooks, so renaming a phase changes what those hooks see, and a new phase gets its hook
// calls merely by being listed here.
const std::vector<BootPhase>& BootPhases() {
  static const std::vector<BootPhase> phases = {
      {"core protocols", CoreProtocolsPhase},
      {"dispatch", DispatchPhase},
      {"board ACPI tables", BoardAcpiTablesPhase},
      {"early protocols", EarlyProtocolsPhase},
      {"PCI enumeration", PciEnumerationPhase},
      {"PCI enumeration complete",
       [](BootContext& b) {
         InstallSignal(b, "install EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL", board_guid::PCI_ENUMERATION_COMPLETE);
       }},
      {"device handles", DeviceHandlesPhase},
      {"console ready", ConsoleReadyPhase},
      {"image loads before End of DXE", ImageLoadsBeforeEndOfDxePhase},
      {"End of DXE",
       [](BootContext& b) { SignalGroup(b, "End of DXE", EFI_END_OF_DXE_EVENT_GROUP_GUID, "event group signalled"); }},
      {"image loads before ready to lock", ImageLoadsBeforeReadyToLockPhase},
      {"ready to lock",
       [](BootContext& b) { InstallSignal(b, "DXE SMM ready to lock", board_guid::DXE_SMM_READY_TO_LOCK); }},
      {"image loads after ready to lock", ImageLoadsAfterReadyToLockPhase},
      {"OS loader load", OsLoaderLoadPhase},
      {"Ready to Boot",
       [](BootContext& b) { SignalGroup(b, "Ready to Boot", EFI_EVENT_GROUP_READY_TO_BOOT, "event group signalled"); }},
      {"after Ready to Boot",
       [](BootContext& b) {
         SignalGroup(b, "after Ready to Boot", EFI_EVENT_GROUP_AFTER_READY_TO_BOOT, "event group signalled");
       }},
      {"PHAT refresh",
       [](BootContext& b) {
         SignalGroup(b, "PHAT refresh event group", board_guid::PHAT_REFRESH_GROUP, "event group signalled once");
       }},
      {"OS loader start", OsLoaderStartPhase},
      {"exit-boot-services progress code", ExitBootServicesProgressCodePhase},
      {"ExitBootServices",
       [](BootContext& b) {
         b.Guarded("ExitBootServices", [&] { return "returned " + StatusText(b.platform.ExitBootServices()); });
       }},
      {"virtual address change",
       [](BootContext& b) {
         // Has to follow the ExitBootServices phase: UEFI allows SetVirtualAddressMap only once
         // boot services have ended.
         b.Guarded("virtual address change", [&] {
           // Each runtime range gets its own virtual address, packed from the top of the address
           // space as an operating system lays them out.
           return "SetVirtualAddressMap returned " + StatusText(b.platform.VirtualAddressChangeAt(0xFFFFFFEF00000000));
         });
       }},
  };
  return phases;
}

namespace {

// ---- What the boot produced, outside the sections: the core's own tables and databases.

json CoreProduced(BootContext& boot) {
  // Reads the platform's state as the last phase left it, so it belongs after the phase loop.
  // Names are empty for GUIDs that KnownGuids lacks; the GUID text beside them still identifies
  // the entry.
  Platform& platform = boot.platform;
  json produced;
  json tables = json::array();
  for (const auto& t : platform.ConfigurationTables())
    tables.push_back({{"guid", GuidText(t.VendorGuid)}, {"name", GuidName(t.VendorGuid)},
                      {"address", Hex(reinterpret_cast<uintptr_t>(t.VendorTable))}});
  produced["configuration_tables"] = tables;
  json protocols = json::array();
  std::map<EFI_HANDLE, int> handleNumbers;
  for (const auto& p : platform.Protocols()) {
    // Handles are replaced by small numbers in order of first appearance, which are easier to
    // compare than pointers. emplace leaves an existing entry alone, so handles A, B, A come out
    // as 1, 2, 1, showing that the first and third protocols share a handle.
    int n = handleNumbers.emplace(p.handle, static_cast<int>(handleNumbers.size()) + 1).first->second;
    protocols.push_back({{"handle", n}, {"guid", GuidText(p.guid)}, {"name", GuidName(p.guid)},
                         {"interface", Hex(reinterpret_cast<uintptr_t>(p.interface))}});
  }
  produced["protocols"] = protocols;
  json variables = json::array();
  // Only the first 64 bytes are dumped. A 100-byte variable therefore has size 100 but 128 hex
  // digits of data, and size is the one to trust for the length.
  for (const auto& v : platform.Variables())
    variables.push_back({{"name", Utf8(v.name)}, {"guid", GuidText(v.guid)}, {"attributes", Hex(v.attributes)},
                         {"size", v.data.size()}, {"data", HexBytes(v.data.data(), std::min<size_t>(v.data.size(), 64))}});
  produced["variables"] = variables;
  json memory = json::array();
  for (const auto& d : platform.MemoryMap())
    memory.push_back({{"type", d.Type}, {"start", Hex(d.PhysicalStart)}, {"pages", d.NumberOfPages},
                      {"attribute", Hex(d.Attribute)}});
  produced["memory_map"] = memory;
  produced["console"] = platform.ConsoleText();
  // The key exists only if a reset took place, so its absence means there was none.
  if (auto reset = platform.Reset())
    produced["reset"] = {{"type", static_cast<int>(reset->type)}, {"status", StatusText(reset->status)}};
  produced["mistakes"] = platform.Mistakes();
  return produced;
}

json MachineReport(BootContext& boot) {
  Machine& machine = boot.machine;
  json m;
  json post = json::array();
  for (const auto& w : machine.PostCodes().Log()) post.push_back(Hex(w.value));
  m["post_codes"] = post;
  json cpus = json::array();
  // The msrs.at calls below throw if a register is missing, so each simulated CPU must hold the
  // default type register and all its variable MTRR pairs before the report is made.
  for (const Cpu& cpu : machine.Cpus()) {
    json c = {{"apic_id", cpu.apicId}, {"bsp", cpu.bsp},
              {"mtrr_def_type", Hex(cpu.msrs.at(msr::IA32_MTRR_DEF_TYPE))}, {"wbinvd", cpu.wbinvdCount},
              {"cr0", Hex(cpu.cr0)}, {"interrupts_enabled", cpu.interruptsEnabled}};
    json variable = json::array();
    for (unsigned i = 0; i < cpu.VariableMtrrCount(); ++i) {
      // Base and mask registers alternate, so pair 3 is found at PHYSBASE0 + 6 and PHYSBASE0 + 7.
      uint64_t base = cpu.msrs.at(msr::IA32_MTRR_PHYSBASE0 + 2 * i), mask = cpu.msrs.at(msr::IA32_MTRR_PHYSBASE0 + 2 * i + 1);
      // Bit 11 of the mask register is the valid bit. Pairs with it clear have no effect on memory
      // types and are left out, so the list's length is the number of ranges in use.
      if (mask & (1u << 11)) variable.push_back({{"base", Hex(base)}, {"mask", Hex(mask)}});
    }
    c["variable_mtrrs"] = variable;
    cpus.push_back(c);
  }
  m["cpus"] = cpus;
  json pciList = json::array();
  // Covers segments 0 and 1; a machine with more needs this bound raised, or their functions will
  // not be listed.
  for (unsigned segment = 0; segment < 2; ++segment)
    for (const auto& f : machine.Pcie(segment).Enumerate()) {
      // Holds text such as "0/00:1D.0": segment in decimal, then bus, device and function in hex.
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
  return m;
}

}  // namespace

// Performs one complete boot and returns its report. The setup order matters: the machine is built
// and the platform configured before the board components are created on it, and scenario settings
// are applied after that. An unknown scenario name throws std::invalid_argument before any image
// is loaded.
json RunBoot(const BootOptions& options) {
  PlatformOptions po;
  po.variableFile = options.nvramFile;
  ImageRunner runner(po, DefaultMachineConfig());
  BuildDefaultMachine(runner.machine());
  SetBoardAcpiPcds(runner.platform());  // the ACPI identity the table driver reads
  ConfigureDefaultPlatform(runner.platform());
  BoardComponents components(runner.platform());
  BoardSettings settings;
  // All scenarios modify the same settings object in the order given, so a later one works on top
  // of what earlier ones set.
  for (const std::string& name : options.scenarios)
    if (!ApplyBoardScenario(name, &settings)) throw std::invalid_argument("no board scenario '" + name + "'");
  ConfigureBoardSettings(settings, runner.platform(), runner.machine());
  runner.platform().ScriptKeys(Utf16(options.keys));
  // The caller's hook comes last in the setup, so it sees the configured platform and machine and
  // can still change them before the first phase runs.
  if (options.prepare) options.prepare(runner);

  json report;
  report["board"] = "default";
  report["images_dir"] = options.imagesDir;
  // Created up front so that a boot which adds nothing still has empty arrays here; BootReportText
  // loops over both without checking that they exist.
  report["images"] = json::array();
  report["steps"] = json::array();
  BootContext boot(runner, components, options, report);
  for (const BootPhase& phase : BootPhases()) {
    // The hooks are called for every phase, even after the boot has stopped, so a hook that should
    // act only on a running boot has to check that itself.
    for (const ReportSection& s : ReportSections())
      if (s.beforePhase) s.beforePhase(boot, phase.name);
    phase.run(boot);
    for (const ReportSection& s : ReportSections())
      if (s.afterPhase) s.afterPhase(boot, phase.name);
  }

  // ---- What the boot produced.
  report["stopped"] = runner.Stopped() ? json(runner.StopReason()) : json(nullptr);
  report["virtual_time_ns"] = runner.platform().clock().Nanoseconds();
  json trace = json::array();
  for (const auto& e : runner.platform().trace().Events())
    trace.push_back({{"time_ns", e.timeNs}, {"kind", e.kind}, {"text", e.text}});
  report["trace"] = trace;
  // Sections add their results to the same object as the core's, so a section key must differ from
  // names such as "protocols", "variables" and "console", which it would otherwise overwrite.
  json produced = CoreProduced(boot);
  // A section without a collect function still gets its key, with null as the value.
  for (const ReportSection& s : ReportSections())
    produced[s.key] = s.collect ? s.collect(boot) : json(nullptr);
  // Files are written only when an output folder was given, and after all sections have collected,
  // because each write works from the section's collected result. Without a folder "files_written"
  // is absent, which the text report checks for.
  if (!options.outDir.empty()) {
    std::filesystem::create_directories(options.outDir);
    json written = json::array();
    for (const ReportSection& s : ReportSections())
      if (s.write) s.write(boot, produced[s.key], options.outDir, written);
    produced["files_written"] = written;
  }
  report["produced"] = produced;
  report["machine"] = MachineReport(boot);
  // Paths (the images folder, file names in errors and traces) are bytes from the command line
  // and the file system, not necessarily UTF-8; a report that cannot be serialised would end
  // the program at its first dump. Invalid sequences become U+FFFD.
  return json::parse(report.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Works from the JSON alone, with no access to the platform or machine, so whatever is to appear
// in the text must first be put in the report by RunBoot or a section.
std::string BootReportText(const json& r) {
  std::ostringstream o;
  // Gives an empty string for a missing key or a value that is not a string, which lets the image
  // lines print entries that lack some fields.
  auto str = [](const json& j, const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string(); };
  o << "dxesim boot: " << r["board"].get<std::string>() << " board, images from " << str(r, "images_dir") << "\n\n";
  o << "Images (dispatch order)\n";
  for (const auto& i : r["images"]) {
    o << "  " << i["name"].get<std::string>() << ": ";
    // An entered image shows its status and addresses. One that was not entered but has an
    // authentication result was held back by Security2. The rest print their error, such as a load
    // failure or an earlier stop.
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
    // Nanoseconds become seconds with microsecond digits, padded to 12 columns so that lines
    // align: 1500000 ns prints as 0.001500.
    std::snprintf(t, sizeof t, "%12.6f", e["time_ns"].get<uint64_t>() / 1e9);
    std::string text = e["text"].get<std::string>();
    // One line per event: a debug message's own line end is not repeated.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Name the GUIDs the trace records (installs, event groups) where the name is known.
    EFI_GUID g;
    // Text that does not parse as a GUID, or a GUID without a known name, is printed unchanged.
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
  // The key is there even when a section collected nothing, so a text function may be handed null
  // and must cope with it.
  for (const ReportSection& s : ReportSections())
    if (s.text && p.contains(s.key)) s.text(p[s.key], o);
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
  // The variable MTRR count covers enabled pairs only, since MachineReport dropped the others.
  for (const auto& c : m["cpus"])
    o << "  CPU " << c["apic_id"].get<uint32_t>() << (c["bsp"].get<bool>() ? " (BSP)" : "") << ": MTRR default type "
      << c["mtrr_def_type"].get<std::string>() << ", " << c["variable_mtrrs"].size() << " variable MTRRs set, WBINVD x"
      << c["wbinvd"].get<uint64_t>() << "\n";
  o << "  PCI functions (root bridge/bus:device.function):\n";
  for (const auto& f : m["pci"])
    o << "    " << f["function"].get<std::string>() << "  " << f["ids"].get<std::string>() << "  " << f["name"].get<std::string>()
      << (f.contains("buses") ? "  (buses " + f["buses"].get<std::string>() + ")" : "") << "\n";
  // This is the simulated clock, not the time the run took. Unlike the trace lines it uses the
  // stream's default formatting.
  o << "  virtual time " << r["virtual_time_ns"].get<uint64_t>() / 1e9 << " s, " << m["pm_timer_reads"].get<uint64_t>()
    << " PM-timer reads, " << m["unclaimed_accesses"].get<uint64_t>() << " accesses no device claimed\n";
  return o.str();
}

}  // namespace sim
