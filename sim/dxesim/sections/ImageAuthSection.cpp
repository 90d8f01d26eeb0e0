// Image loads as the firmware core makes them: each of the board's images put to Security2
// before End of DXE, between End of DXE and the ready-to-lock point, and after it (the boot
// manager, first loading again what the deferred image load protocol lists). The report gives
// per load the device path as text (the drivers' own converter), the origin the board gave the
// image, the status Security2 returned, whether the image is now in the deferred list, the
// execution-information records the load added and the reason in words (from what the load was
// seen to do: queued, hashed or not, the records); then the deferred list at the end and whether
// the ready-to-lock point halted the boot.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "imageauth/SecurityProtocols.h"
#include "sim/board/DefaultBoard.h"
#include "sim/board/ImageLoadBoard.h"
#include "sim/board/SecureBootBoard.h"
#include "sim/core/Hex.h"
#include "sim/dxesim/HtmlReport.h"
#include "sim/dxesim/ImageRunner.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/platform/Platform.h"
#include "sim/services/ExecutionInfoTable.h"
#include "sim/services/SignatureVerification.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"
#include "support/uefi/ImageSecurityDatabase.h"
#include "support/uefi/StatusCode.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr const char* kKey = "image_authorisation";
constexpr const char* kLoads = "image_loads";
// What the driver reports before it halts at the ready-to-lock point.
constexpr UINT32 kHaltValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

const char* MomentName(LoadMoment m) {
  switch (m) {
    case LoadMoment::BeforeEndOfDxe: return "before End of DXE";
    case LoadMoment::BeforeReadyToLock: return "after End of DXE, before ready to lock";
    case LoadMoment::AfterReadyToLock: return "after ready to lock";
  }
  return "";
}

// The image the board loads at every load: the sample image the build makes, else a bare header.
std::vector<uint8_t> SampleImage(BootContext& boot) {
  std::ifstream in(std::filesystem::path(boot.options.imagesDir) / "CallbackTestImage.efi", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) bytes = {'M', 'Z'};
  return bytes;
}

EFI_SECURITY2_ARCH_PROTOCOL* Security2(BootContext& boot) {
  return static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(boot.platform.FindProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
}
EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* DeferredLoad(BootContext& boot) {
  return static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(boot.platform.FindProtocol(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID));
}

struct Deferred {
  std::vector<uint8_t> path;
  bool bootOption;
};

// The deferred list as GetImageInfo gives it (index 0 first, which drops images loaded since).
std::vector<Deferred> DeferredList(BootContext& boot) {
  std::vector<Deferred> list;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* d = DeferredLoad(boot);
  if (!d) return list;
  for (UINTN i = 0; i < 256; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    void* image = nullptr;
    UINTN size = 0;
    BOOLEAN bootOption = FALSE;
    if (EFI_ERROR(d->GetImageInfo(d, i, &path, &image, &size, &bootOption)) || !path) break;
    const auto* p = reinterpret_cast<const uint8_t*>(path);
    size_t n = 0;
    while (n + 4 <= 65536) {  // the driver's own copy: whole nodes up to the end node
      size_t length = p[n + 2] | (p[n + 3] << 8);
      if (length < 4) break;
      n += length;
      if (p[n - length] == END_DEVICE_PATH_TYPE && p[n - length + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    }
    list.push_back({std::vector<uint8_t>(p, p + n), bootOption != 0});
  }
  return list;
}

bool InList(const std::vector<Deferred>& list, const std::vector<uint8_t>& path) {
  for (const Deferred& d : list)
    if (d.path == path) return true;
  return false;
}

std::vector<ExecutionRecord> ExecutionRecords(BootContext& boot) {
  return ReadExecutionInfoTable(boot.platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
}

// Why a load ended as it did, from what it was seen to do: queued in the deferred list, the image
// hashed by the signature service or not, and the execution-information records it added.
// An accepted image's records may say its signature failed: in audit mode (the AuditMode variable
// is 1) every image runs and the findings are only recorded.
std::string LoadReason(const std::string& status, bool deferred, bool hashed, bool auditMode, const json& records) {
  const std::string verdict = status == "EFI_SUCCESS" ? "accepted" : "refused";
  if (deferred) return "deferred: held in the deferred image list, to be loaded again later";
  if (!hashed) return verdict + " without verification (the image was not hashed)";
  const std::string how = verdict + " after verification" + (auditMode ? " in audit mode" : "");
  if (records.empty()) return how + " (no new execution-information record)";
  std::vector<std::string> actions;
  for (const json& r : records)
    if (std::find(actions.begin(), actions.end(), r["action"]) == actions.end()) actions.push_back(r["action"]);
  std::string found;
  for (const std::string& a : actions) found += (found.empty() ? "" : "; ") + a;
  return how + ": " + found;
}

bool AuditMode(const Platform& platform) {
  const std::optional<Variable> v = platform.FindVariable(u"AuditMode", EFI_GLOBAL_VARIABLE_GUID);
  return v && v->data == std::vector<uint8_t>{1};
}

// One load through Security2, recorded in report["image_loads"].
void LoadOne(BootContext& boot, const std::string& name, const std::vector<uint8_t>& path, const std::string& origin,
             bool bootPolicy, const std::string& moment) {
  EFI_SECURITY2_ARCH_PROTOCOL* s2 = Security2(boot);
  std::vector<uint8_t> bytes = SampleImage(boot);
  json entry = {{"name", name}, {"moment", moment}, {"origin", origin}, {"boot_policy", bootPolicy}};
  if (boot.Stopped()) {
    boot.Skip("image load: " + name, "");
    entry.update({{"device_path", ""}, {"status", "not reached"}, {"deferred", false}, {"records", json::array()},
                  {"reason", "the boot had stopped"}});
    boot.report[kLoads].push_back(entry);
    return;
  }
  entry["device_path"] = PathText(boot.platform, path);
  const SignatureVerificationService& verification = boot.components.SecureBoot().Verification();
  const size_t recordsBefore = ExecutionRecords(boot).size(), hashesBefore = verification.HashCalls().size();
  bool done = boot.Guarded("image load: " + name, [&] {
    EFI_STATUS s = s2->FileAuthentication(s2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), bytes.data(),
                                          bytes.size(), bootPolicy);
    entry["status"] = StatusText(s);
    entry["deferred"] = InList(DeferredList(boot), path);
    json records = json::array();
    const std::vector<ExecutionRecord> now = ExecutionRecords(boot);
    for (size_t i = recordsBefore; i < now.size(); ++i)
      records.push_back({{"action", ExecutionActionText(now[i].action)},
                         {"signature_type", now[i].hasSignature ? SignatureTypeName(now[i].signatureType) : "(none)"}});
    entry["records"] = records;
    entry["reason"] = LoadReason(entry["status"], entry["deferred"], verification.HashCalls().size() != hashesBefore,
                                 AuditMode(boot.platform), records);
    return "FileAuthentication returned " + StatusText(s) + (entry["deferred"].get<bool>() ? ", deferred" : "");
  });
  if (!done && !entry.contains("status")) {
    entry["status"] = "stopped: " + boot.runner.StopReason();
    entry["deferred"] = false;
  }
  if (!entry.contains("reason")) entry.update({{"records", json::array()}, {"reason", "the load did not end"}});
  boot.report[kLoads].push_back(entry);
}

void LoadsAt(BootContext& boot, LoadMoment moment) {
  if (!boot.report.contains(kLoads)) boot.report[kLoads] = json::array();
  ImageLoadBoard& board = boot.components.ImageLoad();
  for (const BoardImageLoad& load : board.Loads(boot.options.loadBeforeLock)) {
    if (load.moment != moment) continue;
    if (!Security2(boot)) {
      boot.Skip("image load: " + load.name, "no component installed EFI_SECURITY2_ARCH_PROTOCOL");
      continue;
    }
    LoadOne(boot, load.name, load.path, load.origin, load.bootPolicy, MomentName(moment));
  }
}

json DeferredJson(BootContext& boot, const std::vector<Deferred>& list) {
  json out = json::array();
  for (const Deferred& d : list)
    out.push_back({{"device_path", PathText(boot.platform, d.path)}, {"boot_option", d.bootOption}});
  return out;
}

}  // namespace

void DeviceHandlesPhase(BootContext& boot) {
  boot.Guarded("bus and media drivers: PCI I/O, block I/O and load-file handles", [&] {
    boot.components.ImageLoad().InstallDevices();
    return std::string("installed");
  });
}

void ImageLoadsBeforeEndOfDxePhase(BootContext& boot) {
  LoadsAt(boot, LoadMoment::BeforeEndOfDxe);
  boot.State(kKey)["deferred_at_end_of_dxe"] = DeferredJson(boot, DeferredList(boot));
}

void ImageLoadsBeforeReadyToLockPhase(BootContext& boot) { LoadsAt(boot, LoadMoment::BeforeReadyToLock); }

// The boot manager: the deferred images first, loaded again from the paths the driver lists,
// then its own loads.
void ImageLoadsAfterReadyToLockPhase(BootContext& boot) {
  if (boot.Stopped()) return LoadsAt(boot, LoadMoment::AfterReadyToLock);  // each "not reached"
  const std::vector<BoardImageLoad> loads = boot.components.ImageLoad().Loads(boot.options.loadBeforeLock);
  for (const Deferred& d : DeferredList(boot)) {
    if (boot.Stopped() || !Security2(boot)) break;
    std::string name = "deferred image", origin;
    for (const BoardImageLoad& l : loads)
      if (l.path == d.path) name = l.name, origin = l.origin;
    LoadOne(boot, name + ", loaded again", d.path, origin, d.bootOption, "after ready to lock (deferred)");
  }
  LoadsAt(boot, LoadMoment::AfterReadyToLock);
  if (!boot.Stopped()) boot.State(kKey)["deferred_at_end"] = DeferredJson(boot, DeferredList(boot));
}

ReportSection ImageAuthSection() {
  ReportSection s;
  s.key = kKey;
  s.htmlTitle = "Image loads and deferred images";
  // A stop that comes during the ready-to-lock phase is the driver's halt.
  s.beforePhase = [](BootContext& boot, const std::string& phase) {
    if (phase == "ready to lock") boot.State(kKey)["stopped_before_lock"] = boot.Stopped();
  };
  s.afterPhase = [](BootContext& boot, const std::string& phase) {
    json& st = boot.State(kKey);
    if (phase == "ready to lock" && boot.Stopped() && !st.value("stopped_before_lock", true))
      st["halt"] = boot.runner.StopReason();
    if (phase == "ready to lock") st.erase("stopped_before_lock");
  };
  s.collect = [](BootContext& boot) {
    json out = boot.State(kKey);
    if (out.is_null()) out = json::object();
    out["loads"] = boot.report.contains(kLoads) ? boot.report[kLoads] : json::array();
    json halt = {{"halted", false}};
    for (const StatusCodeReport& r : boot.components.Reports())
      if (r.value == kHaltValue && r.hasCallerId)
        halt["status_code"] = {{"type", Hex(r.type)}, {"value", Hex(r.value)}, {"caller", GuidText(r.callerId)}};
    if (out.contains("halt")) {
      halt["halted"] = true;
      halt["stop"] = out["halt"];
      out.erase("halt");
    }
    out["ready_to_lock"] = halt;
    return out;
  };
  s.text = [](const json& section, std::ostream& o) {
    if (!section.is_object() || !section.contains("loads")) return;
    o << "\nImage loads through Security2\n";
    if (section["loads"].empty()) o << "  (none)\n";
    std::string moment;
    for (const json& l : section["loads"]) {
      if (l["moment"] != moment) {
        moment = l["moment"].get<std::string>();
        o << "  " << moment << ":\n";
      }
      o << "    " << l["name"].get<std::string>() << "\n      " << l["device_path"].get<std::string>() << "\n      "
        << (l["origin"].get<std::string>().empty() ? "" : l["origin"].get<std::string>() + ", ") << l["status"].get<std::string>()
        << (l["deferred"].get<bool>() ? ", deferred" : "") << "\n      " << l["reason"].get<std::string>() << "\n";
    }
    for (const char* key : {"deferred_at_end_of_dxe", "deferred_at_end"}) {
      if (!section.contains(key)) continue;
      o << (std::string(key) == "deferred_at_end" ? "  Deferred images at the end of the boot:" : "  Deferred images at End of DXE:");
      if (section[key].empty()) o << " none";
      o << "\n";
      for (const json& d : section[key])
        o << "    " << d["device_path"].get<std::string>() << (d["boot_option"].get<bool>() ? " (boot option)" : "") << "\n";
    }
    const json& halt = section["ready_to_lock"];
    if (halt["halted"].get<bool>())
      o << "  The ready-to-lock point halted the boot: " << halt["stop"].get<std::string>() << "\n";
    if (halt.contains("status_code"))
      o << "  Status code before the halt: type " << halt["status_code"]["type"].get<std::string>() << " value "
        << halt["status_code"]["value"].get<std::string>() << " from " << halt["status_code"]["caller"].get<std::string>()
        << "\n";
  };
  s.html = [](const json& section, std::ostream& o) {
    if (!section.is_object() || !section.contains("loads")) return;
    html::Table(o, section["loads"], {"moment", "name", "device_path", "origin", "status", "deferred", "reason", "records"},
                {"When", "Image", "Device path", "Origin", "Security2", "Deferred", "Reason", "Execution information"});
    for (const char* key : {"deferred_at_end_of_dxe", "deferred_at_end"})
      if (section.contains(key)) {
        o << "<p>" << (std::string(key) == "deferred_at_end" ? "Deferred at the end of the boot" : "Deferred at End of DXE")
          << "</p>";
        html::Table(o, section[key], {"device_path", "boot_option"}, {"Device path", "Boot option"});
      }
    o << "<p>Ready to lock: " << html::Escape(section["ready_to_lock"]["halted"].get<bool>()
                                                  ? "halted the boot (" + section["ready_to_lock"]["stop"].get<std::string>() + ")"
                                                  : "no halt")
      << "</p>";
  };
  return s;
}

}  // namespace sim
