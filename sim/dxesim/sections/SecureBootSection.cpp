// What the Secure Boot decision left at the end of the boot: the image execution information
// table (one record per finding, the board runs in audit mode), the DbAuthorityRecord, and what
// the measurement component was handed (the disks and the images, with their device paths).
#include "imageauth/PublishedTables.h"
#include "sim/board/SecureBootBoard.h"
#include "sim/core/Hex.h"
#include "sim/dxesim/HtmlReport.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/platform/Platform.h"
#include "sim/services/ExecutionInfoTable.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"

namespace sim {

namespace {

using nlohmann::json;

// Turns the Secure Boot results of a boot into one JSON object and renders that object as text and
// HTML. The beforePhase hook stores a snapshot in the boot's state just before ExitBootServices,
// and collect later returns it. When nothing was stored, collect takes a snapshot on the spot if
// boot services are still up, and otherwise gives an empty object. Both renderers work from the
// JSON alone and print nothing for an empty object. The same key names the report section and the
// state slot.
constexpr const char* kKey = "secure_boot";

// The section's content; taken before ExitBootServices, while the path texts can still be made.
json Snapshot(BootContext& boot) {
    json out;
    json records = json::array();
    for (const ExecutionRecord& r :
         ReadExecutionInfoTable(boot.platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID))) {
      // The signature fields start as null so that a record without a signature still has the same
      // keys as the others.
      json j = {{"action", r.action}, {"name", Utf8(r.name)}, {"signature_type", nullptr}, {"data", nullptr}};
      if (r.hasSignature) j.update({{"signature_type", SignatureTypeName(r.signatureType)}, {"data", LowerHexBytes(r.data)}});
      records.push_back(j);
    }
    out["execution_information"] = records;
    // The record is read as two 32-bit words, which the renderers label offset and size; an absent
    // table becomes null.
    const auto* authority = static_cast<const uint32_t*>(boot.platform.FindConfigurationTable(DB_AUTHORITY_RECORD_GUID));
    out["db_authority_record"] = authority ? json::array({authority[0], authority[1]}) : json(nullptr);
    json disks = json::array(), images = json::array();
    ImageMeasurementService& m = boot.components.SecureBoot().Measurement();
    for (const MeasuredDisk& d : m.Disks()) disks.push_back(PathText(boot.platform, d.devicePath));
    for (const MeasuredImage& i : m.Images())
      images.push_back({{"device_path", PathText(boot.platform, i.devicePath)}, {"image_address", Hex(i.imageAddress)},
                        {"image_type", i.imageType}, {"size", i.imageSize}, {"sha256", LowerHexBytes(i.sha256)}});
    out["measured_disks"] = disks;
    out["measured_images"] = images;
    return out;
}

}  // namespace

ReportSection SecureBootSection() {
  ReportSection s;
  s.key = kKey;
  s.htmlTitle = "Secure Boot findings and measurements";
  s.beforePhase = [](BootContext& boot, const std::string& phase) {
    // If boot services are already gone when the phase starts, nothing is stored, and collect then
    // falls back to its empty object.
    if (phase == "ExitBootServices" && !boot.platform.BootServicesExited()) boot.State(kKey) = Snapshot(boot);
  };
  s.collect = [](BootContext& boot) {
    json& kept = boot.State(kKey);
    // The stored snapshot is preferred because a new one can no longer be made after
    // ExitBootServices.
    if (kept.is_object()) return kept;
    return boot.platform.BootServicesExited() ? json::object() : Snapshot(boot);
  };
  s.text = [](const json& section, std::ostream& o) {
    // This one test covers the other keys as well, since Snapshot writes all four together; the
    // const operator[] used below does not tolerate a missing key.
    if (!section.is_object() || !section.contains("execution_information")) return;
    o << "\nSecure Boot (audit mode on the default board)\n";
    o << "  Image execution information records: " << section["execution_information"].size() << "\n";
    for (const json& r : section["execution_information"])
      o << "    action " << r["action"].get<uint32_t>() << "  " << r["name"].get<std::string>() << "  "
        << (r["signature_type"].is_null() ? std::string("(no signature)") : r["signature_type"].get<std::string>())
        << "\n";
    const json& a = section["db_authority_record"];
    // The words 16 and 256, for example, print as "offset 16, size 256".
    o << "  DbAuthorityRecord: "
      << (a.is_null() ? std::string("none")
                      : "offset " + std::to_string(a[0].get<uint32_t>()) + ", size " + std::to_string(a[1].get<uint32_t>()))
      << "\n";
    o << "  Measured disks:" << (section["measured_disks"].empty() ? " none" : "") << "\n";
    for (const json& d : section["measured_disks"]) o << "    " << d.get<std::string>() << "\n";
    o << "  Measured images:" << (section["measured_images"].empty() ? " none" : "") << "\n";
    for (const json& i : section["measured_images"])
      o << "    " << i["device_path"].get<std::string>() << " at " << i["image_address"].get<std::string>() << "\n";
  };
  s.html = [](const json& section, std::ostream& o) {
    if (!section.is_object() || !section.contains("execution_information")) return;
    // The rows are a copy, so replacing action numbers with their text leaves the numbers in the
    // report's JSON unchanged.
    json rows = section["execution_information"];
    for (json& r : rows)
      if (r["action"].is_number_unsigned()) r["action"] = ExecutionActionText(r["action"].get<uint32_t>());
    // The second list holds the column headings, matched by position to the keys in the first.
    html::Table(o, rows, {"action", "name", "signature_type", "data"}, {"Action", "Image", "Signature type", "Data"});
    const json& a = section["db_authority_record"];
    o << "<p>DbAuthorityRecord: "
      << (a.is_array() && a.size() == 2 ? "offset " + html::Text(a[0]) + ", size " + html::Text(a[1]) : std::string("none"))
      << "</p>\n";
    html::Table(o, section["measured_images"], {"device_path", "image_address", "image_type", "size"},
                {"Measured image", "Address", "Type", "Size"});
  };
  return s;
}

}  // namespace sim
