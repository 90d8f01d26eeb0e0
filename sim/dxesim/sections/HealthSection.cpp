// The platform health the board driver produced: the installed PHAT's records (the board's own
// with its boot-time fields and firmware update list), the hardware error records, the boot-time
// average kept in MotherBoardHealth and the LastUpdateTime variables. --out writes the table as
// phat.dat (for iasl -d) and each error record as HwErrRecNNNN.cper. The phase beside it starts
// the OS loader, stamping its start time into the boot performance table.
#include <cstdio>
#include <cstring>

#include "board/Phat.h"
#include "sim/board/HealthBoard.h"
#include "sim/core/Hex.h"
#include "sim/dxesim/HtmlReport.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/platform/Platform.h"
#include "support/uefi/Cper.h"

namespace sim {

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Builds the value from single bytes, low byte first, so `p` needs no alignment: 34 12 gives
// 0x1234. The caller must have checked that the bytes exist; this holds for each reader below.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }
uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
// Copies the 16 bytes out because a GUID inside a table or record may lie at an unaligned address,
// where a cast pointer could not be read.
EFI_GUID GetGuid(const uint8_t* p) {
  EFI_GUID g;
  std::memcpy(&g, p, 16);
  return g;
}

// UTF-16 text from `p` up to its NUL or `end`.
std::string Text16(const uint8_t* p, const uint8_t* end) {
  std::u16string t;
  // Testing `p + 1` keeps the two-byte read inside the buffer, so an odd last byte is dropped and
  // text without a NUL ends at `end`.
  for (; p + 1 < end; p += 2) {
    char16_t c = static_cast<char16_t>(Get16(p));
    if (c == 0) break;
    t += c;
  }
  return Utf8(t);
}

// Reads the first seven bytes of an EFI_TIME: a 16-bit year, then month, day, hour, minute and
// second as plain binary. E8 07 03 05 0E 07 09 gives 2024-03-05 14:07:09. Values are printed as
// stored, without a range check.
std::string TimeText(const uint8_t* t) {
  char s[40];
  std::snprintf(s, sizeof s, "%04u-%02u-%02u %02u:%02u:%02u", Get16(t), t[2], t[3], t[4], t[5], t[6]);
  return s;
}

// Copies the installed table, taking its size from the length field at offset 4 of the ACPI
// header. An empty result means that no PHAT is published; PhatJson and Write both rely on that.
Bytes PhatBytes(Platform& platform) {
  const uint8_t* t = FindPublishedTable(platform, "PHAT");
  if (t == nullptr) return {};
  return Bytes(t, t + Get32(t + 4));
}

json HealthRecordJson(const uint8_t* r, uint16_t length) {
  json e = {{"type", "firmware health"}, {"length", length}};
  // The fixed part is 28 bytes: health state at 7, signature GUID at 8, data offset at 24. A
  // shorter record keeps only its type and length, and the missing am_healthy sends Text to its
  // generic line.
  if (length < 28) return e;
  const EFI_GUID signature = GetGuid(r + 8);
  const uint32_t dataOffset = Get32(r + 24);
  // The path text runs from byte 28 to the device data. An offset of zero or past the record means
  // no data, so the path may use the rest. With length 100 and offset 60, the path has bytes 28 to
  // 59 and the data 40 bytes.
  const uint32_t pathEnd = dataOffset != 0 && dataOffset <= length ? dataOffset : length;
  e["am_healthy"] = r[7];
  e["device_signature"] = GuidText(signature);
  e["device_path"] = Text16(r + 28, r + pathEnd);
  e["data"] = HexBytes(r + pathEnd, length - pathEnd);
  const bool board = CompareGuid(&signature, &BoardBootHealthInfoType);
  e["board"] = board;
  // `pathEnd` is never above `length`, so the unsigned subtraction cannot wrap. Only the board's
  // own signature makes the data readable as boot-time fields.
  if (board && length - pathEnd >= BOOT_HEALTH_FIELDS_SIZE) {
    // The fields start one byte into the device data and are packed: average at 0, this boot at 8,
    // count at 16. With the data at 60, the average therefore starts at byte 61 of the record.
    const uint8_t* f = r + pathEnd + 1;
    e["boot_time"] = {{"average_ns", Get64(f)}, {"this_boot_ns", Get64(f + 8)}, {"count", Get16(f + 16)}};
    json updates = json::array();
    // The update entries fill the rest of the record after the fixed fields. No entry count is
    // read, and a partial entry at the end is left out.
    for (uint32_t at = pathEnd + BOOT_HEALTH_FIELDS_SIZE; at + FIRMWARE_UPDATE_ENTRY_SIZE <= length;
         at += FIRMWARE_UPDATE_ENTRY_SIZE) {
      static const uint8_t zero[16] = {};
      // An entry is a 16-byte time followed by the image type GUID. An all-zero time means no
      // update was recorded; it becomes null here and is shown as "never".
      const bool never = std::memcmp(r + at, zero, 16) == 0;
      updates.push_back({{"image_type", GuidText(GetGuid(r + at + 16))},
                         {"last_update", never ? json(nullptr) : json(TimeText(r + at))}});
    }
    e["firmware_updates"] = updates;
  }
  return e;
}

json PhatJson(const Bytes& t) {
  // Less than the 36-byte ACPI header, including the empty vector for an unpublished table, gives
  // a JSON null, which Text tests for.
  if (t.size() < 36) return nullptr;
  uint8_t sum = 0;
  // The bytes of a valid ACPI table, checksum included, add up to zero modulo 256. A wrong sum is
  // only reported; the records are still decoded.
  for (uint8_t c : t) sum = static_cast<uint8_t>(sum + c);
  json records = json::array();
  std::string error;
  for (size_t at = 36; at < t.size();) {
    // A record header takes five bytes, and type and length must be readable before they are used.
    // On an error the walk stops, but the records decoded so far stay in the report.
    if (at + 5 > t.size()) {
      error = "a record header runs past the table";
      break;
    }
    const uint8_t* r = t.data() + at;
    const uint16_t type = Get16(r), length = Get16(r + 2);
    // A length below the header size has to end the walk, since a zero length would never advance
    // `at`. The upper check keeps all later reads of the record inside the table.
    if (length < 5 || at + length > t.size()) {
      error = "a record length runs past the table";
      break;
    }
    if (type == 0 && length >= 12) {
      json elements = json::array();
      // Elements are 28 bytes each after a 12-byte head, and their number comes from the record
      // length: 68 bytes hold (68 - 12) / 28 = 2. The stored count is reported separately, so a
      // mismatch stays visible.
      for (uint32_t e = 12; e + 28 <= length; e += 28) {
        // The producer is four characters without a terminator; the fifth byte stays zero to end
        // the string.
        char producer[5] = {};
        std::memcpy(producer, r + e + 24, 4);
        elements.push_back({{"component", GuidText(GetGuid(r + e))}, {"version", Hex(Get64(r + e + 16))},
                            {"producer", std::string(producer)}});
      }
      records.push_back({{"type", "firmware version"}, {"length", length}, {"count", Get32(r + 8)}, {"elements", elements}});
    } else if (type == 1) {
      records.push_back(HealthRecordJson(r, length));
    } else {
      records.push_back({{"type", type}, {"length", length}});
    }
    at += length;
  }
  return {{"length", t.size()}, {"checksum_ok", sum == 0}, {"records", records}, {"error", error}};
}

json ErrorRecordsJson(Platform& platform) {
  json list = json::array();
  for (const Variable& v : platform.Variables()) {
    // `rfind` with position 0 can match only at the start, so it is a prefix test. Write uses the
    // same filter, which gives each record listed here its .cper file.
    if (!CompareGuid(&v.guid, &EFI_HARDWARE_ERROR_VARIABLE_GUID) || v.name.rfind(u"HwErrRec", 0) != 0) continue;
    json e = {{"name", Utf8(v.name)}, {"size", v.data.size()}, {"attributes", Hex(v.attributes)}};
    const uint8_t* r = v.data.data();
    // 200 bytes cover the 128-byte CPER record header and one 72-byte section descriptor, so the
    // fixed offsets below are in range. A variable that fails the test is still listed, with name,
    // size and attributes only.
    if (v.data.size() >= 200 && std::memcmp(r, "CPER", 4) == 0) {
      e["record_id"] = Get64(r + 96);
      e["severity"] = Get32(r + 12);
      e["creator"] = GuidText(GetGuid(r + 64));
      e["section_type"] = GuidText(GetGuid(r + 144));
      // Offset and length come from the first section descriptor, at byte 128; further sections
      // are not decoded.
      const uint32_t offset = Get32(r + 128), length = Get32(r + 132);
      // The sum is made in 64 bits because two large 32-bit values could wrap and pass the test.
      // The path text starts 28 bytes into the section, as it does in a PHAT health record.
      if (offset + static_cast<uint64_t>(length) <= v.data.size() && length >= 28)
        e["device_path"] = Text16(r + offset + 28, r + offset + length);
      char stamp[32];
      // CPER time stamps are BCD, so hexadecimal formatting prints the decimal digits: century
      // 0x20 and year 0x24 give 2024. Byte 27 is not part of the date or time and is skipped.
      std::snprintf(stamp, sizeof stamp, "%02X%02X-%02X-%02X %02X:%02X:%02X", r[31], r[30], r[29], r[28], r[26], r[25], r[24]);
      // The stamp counts only when the header's validation bits say so; otherwise the report holds
      // null.
      e["time_stamp"] = (Get32(r + 16) & CPER_VALID_TIME_STAMP) ? json(stamp) : json(nullptr);
    }
    list.push_back(e);
  }
  return list;
}

json Collect(BootContext& boot) {
  Platform& platform = boot.platform;
  json j;
  j["phat"] = PhatJson(PhatBytes(platform));
  j["error_records"] = ErrorRecordsJson(platform);
  // The variable must be exactly 16 bytes, with the average in the first eight and the count in
  // the next two. Another size is treated like an absent variable.
  if (auto v = platform.FindVariable(MOTHER_BOARD_HEALTH_NAME, MotherBoardHealthGuid); v && v->data.size() == 16)
    j["mother_board_health"] = {{"average_ns", Get64(v->data.data())}, {"count", Get16(v->data.data() + 8)}};
  else
    j["mother_board_health"] = nullptr;
  json updates = json::array();
  // The image type is the variable's vendor GUID, so the same name can occur once per firmware
  // image. The size test covers the bytes TimeText reads.
  for (const Variable& v : platform.Variables())
    if (v.name == u"LastUpdateTime" && v.data.size() >= 16)
      updates.push_back({{"image_type", GuidText(v.guid)}, {"time", TimeText(v.data.data())}});
  j["last_update_times"] = updates;
  return j;
}

// Takes the bytes from the platform again and ignores the collected JSON, so the files hold the
// raw table and variables even where decoding stopped early.
void Write(BootContext& boot, const json&, const std::filesystem::path& dir, json& written) {
  auto save = [&](const std::string& name, const Bytes& bytes) { WriteOutFile(dir, name, bytes.data(), bytes.size(), written); };
  Bytes phat = PhatBytes(boot.platform);
  if (!phat.empty()) save("phat.dat", phat);
  for (const Variable& v : boot.platform.Variables())
    if (CompareGuid(&v.guid, &EFI_HARDWARE_ERROR_VARIABLE_GUID) && v.name.rfind(u"HwErrRec", 0) == 0)
      save(Utf8(v.name) + ".cper", v.data);
}

// 1500000 ns gives "1.500 ms".
std::string Ms(uint64_t ns) {
  char s[32];
  std::snprintf(s, sizeof s, "%.3f ms", ns / 1e6);
  return s;
}

void Text(const json& j, std::ostream& o) {
  o << "\nPlatform health\n";
  // The lookups below use operator[] on a const json, which requires the key to exist. Collect
  // sets each top-level key read here, using null for what was not found.
  if (!j.is_object()) return;
  const json& phat = j["phat"];
  if (phat.is_null()) {
    o << "  no PHAT published\n";
  } else {
    o << "  PHAT, " << phat["length"].get<size_t>() << " bytes" << (phat["checksum_ok"].get<bool>() ? "" : ", BAD CHECKSUM")
      << (phat["error"].get<std::string>().empty() ? "" : ", " + phat["error"].get<std::string>()) << "\n";
    for (const json& r : phat["records"]) {
      if (r["type"] == "firmware version") {
        o << "    firmware versions: " << r["count"].get<uint32_t>() << " element(s)\n";
        for (const json& e : r["elements"])
          o << "      " << e["component"].get<std::string>() << "  version " << e["version"].get<std::string>()
            << "  producer \"" << e["producer"].get<std::string>() << "\"\n";
      } else if (r["type"] == "firmware health" && r.contains("am_healthy")) {
        const unsigned healthy = r["am_healthy"].get<unsigned>();
        // Only states 0 and 1 have words here; other values print as numbers. The blanks after
        // "healthy" keep the device paths aligned with those of unhealthy records.
        o << "    " << (healthy == 0 ? "UNHEALTHY" : healthy == 1 ? "healthy  " : "state " + std::to_string(healthy)) << "  "
          << r["device_path"].get<std::string>() << "  (" << r["device_signature"].get<std::string>() << ")\n";
        if (r.contains("boot_time")) {
          const json& b = r["boot_time"];
          o << "      boot time: this boot " << Ms(b["this_boot_ns"].get<uint64_t>()) << ", average "
            << Ms(b["average_ns"].get<uint64_t>()) << " over " << b["count"].get<unsigned>() << " boot(s)\n";
        }
        if (r.contains("firmware_updates"))
          for (const json& u : r["firmware_updates"])
            o << "      image " << u["image_type"].get<std::string>() << " last updated "
              << (u["last_update"].is_null() ? std::string("never") : u["last_update"].get<std::string>()) << "\n";
      } else {
        // `type` is a string for the decoded kinds and a number for the rest, so dump() is used
        // because it accepts both.
        o << "    record type " << r["type"].dump() << ", " << r["length"].get<unsigned>() << " bytes\n";
      }
    }
  }
  o << "  hardware error records:" << (j["error_records"].empty() ? " none" : "") << "\n";
  for (const json& e : j["error_records"]) {
    o << "    " << e["name"].get<std::string>() << "  " << e["size"].get<size_t>() << " bytes";
    // record_id and section_type are set together, when the variable decoded as CPER. The device
    // path depends on a further check and is tested separately.
    if (e.contains("section_type"))
      o << "  record " << e["record_id"].get<uint64_t>() << "  section " << e["section_type"].get<std::string>()
        << (e.contains("device_path") ? "  " + e["device_path"].get<std::string>() : "");
    o << "\n";
  }
  if (j["mother_board_health"].is_object())
    o << "  MotherBoardHealth: average " << Ms(j["mother_board_health"]["average_ns"].get<uint64_t>()) << " over "
      << j["mother_board_health"]["count"].get<unsigned>() << " boot(s)\n";
}

}  // namespace

void OsLoaderStartPhase(BootContext& boot) {
  boot.Guarded("OS loader start", [&] {
    // The delay must pass before the start is recorded, otherwise the stamped time would not
    // include it and a simulated slow boot would look normal.
    if (boot.options.osLoaderDelayNs != 0) boot.platform.AdvanceTime(boot.options.osLoaderDelayNs);
    // A false result means there was no table to stamp. The phase still completes, and its text
    // says so.
    return RecordOsLoaderStart(boot.platform)
               ? "started at " + Ms(boot.platform.clock().Nanoseconds()) + " (recorded in the FBPT)"
               : std::string("started; no basic boot performance table is published");
  });
}

// The page's view: the PHAT as one row per record (what each says, in words), then the error
// records, the last update times and the boot-time figure as plain tables.
void Html(const json& j, std::ostream& o) {
  using html::Escape;
  using html::Text;
  const json phat = j.value("phat", json::object());
  o << "<h3>PHAT</h3>\n<p>" << Escape(Text(phat.value("length", json(0)))) << " bytes, checksum "
    << (phat.value("checksum_ok", false) ? "<span class=\"ok\">ok</span>" : "<span class=\"bad\">wrong</span>");
  if (!phat.value("error", std::string()).empty()) o << ", <span class=\"bad\">" << Escape(Text(phat["error"])) << "</span>";
  o << "</p>\n<table><thead><tr><th>record</th><th>length</th><th>device</th><th>what it says</th></tr></thead><tbody>\n";
  for (const json& r : phat.value("records", json::array())) {
    const std::string type = r.value("type", std::string());
    o << "<tr><td>" << Escape(type) << "</td><td>" << Escape(Text(r.value("length", json(0)))) << "</td><td class=\"mono\">";
    if (r.contains("device_path")) o << Escape(Text(r["device_path"])) << "<br>signature " << Escape(Text(r["device_signature"]));
    o << "</td><td>";
    if (r.contains("elements")) {
      for (const json& e : r["elements"])
        o << "<code>" << Escape(Text(e["component"])) << "</code> " << Escape(Text(e["producer"])) << " version "
          << Escape(Text(e["version"])) << "<br>";
    }
    if (r.contains("am_healthy")) {
      // Indexed by the health state, 0 to 3. Higher values are shown as numbers, and everything
      // except 0 and 1 gets the warning style.
      static const char* states[] = {"errors found", "healthy", "health unknown", "advisory"};
      const int h = r["am_healthy"].is_number() ? r["am_healthy"].get<int>() : -1;
      o << "<span class=\"" << (h == 1 ? "ok" : h == 0 ? "bad" : "warn") << "\">"
        << (h >= 0 && h < 4 ? states[h] : "health state " + Escape(Text(r["am_healthy"]))) << "</span>"
        << (r.value("board", false) ? " (the board)" : "") << "<br>";
    }
    if (r.contains("boot_time"))
      o << "boot time " << Escape(Text(r["boot_time"].value("this_boot_ns", json(0)))) << " ns, average "
        << Escape(Text(r["boot_time"].value("average_ns", json(0)))) << " ns over "
        << Escape(Text(r["boot_time"].value("count", json(0)))) << " boots<br>";
    // The empty default lets records without an update list pass through without a separate test.
    for (const json& u : r.value("firmware_updates", json::array()))
      o << "last update of <code>" << Escape(Text(u["image_type"])) << "</code>: "
        << (u["last_update"].is_null() ? std::string("never") : Escape(Text(u["last_update"]))) << "<br>";
    // The data is hex text with two characters per byte. The page shows at most 48 characters,
    // that is 24 bytes, while the byte count covers the whole data.
    const std::string data = r.value("data", std::string());
    if (!data.empty())
      o << "data <code>" << Escape(data.size() > 48 ? data.substr(0, 48) + "…" : data) << "</code> ("
        << data.size() / 2 << " bytes)";
    o << "</td></tr>\n";
  }
  o << "</tbody></table>\n<h3>Hardware error records</h3>\n";
  // The keys and the column titles match by position, so a column has to be added to or removed
  // from both lists.
  html::Table(o, j.value("error_records", json::array()),
              {"name", "record_id", "severity", "section_type", "device_path", "creator", "time_stamp", "size"},
              {"Variable", "Record", "Severity", "Section type", "Device", "Creator", "Time", "Size"});
  o << "<h3>Last firmware updates</h3>\n";
  html::Table(o, j.value("last_update_times", json::array()), {"image_type", "time"}, {"Image type", "Time"});
  const json mb = j.value("mother_board_health", json::object());
  o << "<p>Boot time kept for the board's health record: average " << Escape(Text(mb.value("average_ns", json(0))))
    << " ns over " << Escape(Text(mb.value("count", json(0)))) << " boots.</p>\n";
}

// Collect runs against the booted platform, and the text and page callbacks work from the JSON it
// returns. The key is the name under which the tests find the section in the report.
ReportSection PlatformHealthSection() {
  ReportSection s;
  s.key = "platform_health";
  s.htmlTitle = "Platform health (PHAT, hardware error records, boot time)";
  s.collect = Collect;
  s.write = Write;
  s.text = Text;
  s.html = Html;
  return s;
}

}  // namespace sim
