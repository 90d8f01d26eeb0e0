// The SMBIOS table as an operating system finds it: through the 3.0 entry point in the
// configuration table (the 2.1 one when that is all there is), every structure with its handle,
// type and strings. --out writes smbios.bin, the entry point and the table in the layout
// `dmidecode --from-dump` reads.
#include <cstring>
#include <filesystem>

#include "sim/core/Hex.h"
#include "sim/dxesim/HtmlReport.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/platform/Platform.h"
#include "sim/services/Smbios.h"
#include "support/uefi/Smbios.h"

namespace sim {

namespace {

using nlohmann::json;

// Reads the published SMBIOS data back out of the configuration tables, checks its entry points
// and walks its structures into JSON, from which the text and HTML are made. The walk and the
// smbios.bin file both start from SmbiosDump of the preferred entry point, where the entry point
// fills the first 0x20 bytes and the table follows. Each of the two makes its own dump. A
// malformed structure ends the walk with an error entry, so what was read before it is still
// reported.
constexpr const char* kKey = "smbios";

// Adds modulo 256. A checksummed block is good when all its bytes, the checksum byte included, add
// up to 0: 0xF0 + 0x10 is 0x100, which wraps to 0.
uint8_t Sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

// Types from 128 up are the OEM range, so 221 gives "OEM"; an unlisted type below 128 gives an
// empty name.
const char* TypeName(unsigned type) {
  switch (type) {
    case 0: return "BIOS information";
    case 1: return "system information";
    case 2: return "baseboard information";
    case 3: return "system enclosure";
    case 4: return "processor information";
    case 7: return "cache information";
    case 127: return "end of table";
    default: return type >= 128 ? "OEM" : "";
  }
}

// The entry point the table is reached through: the 3.0 one, else the 2.1 one; null when none.
const uint8_t* EntryPoint(Platform& platform) {
  if (auto* ep = static_cast<const uint8_t*>(platform.FindConfigurationTable(SMBIOS3_TABLE_GUID))) return ep;
  return static_cast<const uint8_t*>(platform.FindConfigurationTable(SMBIOS_TABLE_GUID));
}

// The caller's anchor selects the layout to decode, and the bytes are only compared with it. A
// wrong anchor or checksum is therefore reported as a flag beside the decoded fields and does not
// stop the decoding.
json EntryPointJson(const uint8_t* ep, const char* anchor) {
  if (!ep) return nullptr;
  json j;
  if (std::strcmp(anchor, "_SM3_") == 0) {
    uint32_t size;
    uint64_t address;
    std::memcpy(&size, ep + 0x0C, 4);
    std::memcpy(&address, ep + 0x10, 8);
    // The sum covers 0x18 bytes, up to the end of the 8-byte address at 0x10. Version bytes 3 and
    // 2 give "3.2".
    j = {{"anchor", "_SM3_"}, {"anchor_ok", std::memcmp(ep, "_SM3_", 5) == 0}, {"checksum_ok", Sum(ep, 0x18) == 0},
         {"version", std::to_string(ep[7]) + "." + std::to_string(ep[8])}, {"table_address", Hex(address)},
         {"table_maximum_size", size}};
  } else {
    uint16_t length, count;
    uint32_t address;
    std::memcpy(&length, ep + 0x16, 2);
    std::memcpy(&address, ep + 0x18, 4);
    std::memcpy(&count, ep + 0x1C, 2);
    // This layout has two anchors and two checksums: one sum over all 0x1F bytes, and one over the
    // inner part of 0x0F bytes that starts at 0x10 and ends at the same place.
    j = {{"anchor", "_SM_"}, {"anchor_ok", std::memcmp(ep, "_SM_", 4) == 0 && std::memcmp(ep + 0x10, "_DMI_", 5) == 0},
         {"checksum_ok", Sum(ep, 0x1F) == 0 && Sum(ep + 0x10, 0x0F) == 0},
         {"version", std::to_string(ep[6]) + "." + std::to_string(ep[7])}, {"table_address", Hex(address)},
         {"table_length", length}, {"structures", count}};
  }
  return j;
}

// Every structure of a dump's table (bytes from 0x20), to the end-of-table structure.
json StructuresJson(const std::vector<uint8_t>& dump) {
  json list = json::array();
  size_t at = 0x20;
  // Four bytes are the smallest header: type, length and a two-byte handle, low byte first.
  while (at + 4 <= dump.size()) {
    const uint8_t type = dump[at], length = dump[at + 1];
    const uint16_t handle = static_cast<uint16_t>(dump[at + 2] | (dump[at + 3] << 8));
    // The length counts the header itself, so a value below 4 cannot be right. Error offsets are
    // relative to the table, not to the dump.
    if (length < 4 || at + length > dump.size()) {
      list.push_back({{"offset", at - 0x20}, {"error", "structure runs past the table"}});
      break;
    }
    // The search for the two closing zeros starts behind the formatted area, whose own zeros must
    // not end it. A 4-byte structure at 0x20 followed by "A" and two zeros stops at 0x25, so it
    // takes 7 bytes and the next one starts at 0x27.
    size_t end = at + length;
    while (end + 1 < dump.size() && (dump[end] != 0 || dump[end + 1] != 0)) ++end;
    if (end + 1 >= dump.size()) {
      list.push_back({{"offset", at - 0x20}, {"error", "string-set runs past the table"}});
      break;
    }
    std::vector<uint8_t> bytes(dump.begin() + static_cast<long>(at), dump.begin() + static_cast<long>(end + 2));
    char h[8];
    std::snprintf(h, sizeof h, "0x%04X", handle);
    list.push_back({{"handle", h}, {"type", type}, {"name", TypeName(type)}, {"length", length},
                    {"size", bytes.size()}, {"strings", SmbiosStrings(bytes)}});
    at = end + 2;
    // The end-of-table structure is listed before the walk stops, and bytes behind it are ignored.
    if (type == SMBIOS_TYPE_END_OF_TABLE) break;
  }
  return list;
}

}  // namespace

ReportSection SmbiosSection() {
  ReportSection s;
  s.key = kKey;
  s.collect = [](BootContext& boot) {
    json j;
    j["entry_point_30"] = EntryPointJson(
        static_cast<const uint8_t*>(boot.platform.FindConfigurationTable(SMBIOS3_TABLE_GUID)), "_SM3_");
    j["entry_point_21"] = EntryPointJson(
        static_cast<const uint8_t*>(boot.platform.FindConfigurationTable(SMBIOS_TABLE_GUID)), "_SM_");
    const std::vector<uint8_t> dump = SmbiosDump(EntryPoint(boot.platform));
    // The test keeps the unsigned subtraction from wrapping on a short or empty dump; a dump of
    // 0x50 bytes gives a table of 48.
    j["table_length"] = dump.size() < 0x20 ? 0 : dump.size() - 0x20;
    j["structures"] = dump.empty() ? json::array() : StructuresJson(dump);
    return j;
  };
  s.write = [](BootContext& boot, const json&, const std::filesystem::path& dir, json& written) {
    const std::vector<uint8_t> dump = SmbiosDump(EntryPoint(boot.platform));
    // An empty dump writes no file and so adds nothing to the list of written ones.
    if (!dump.empty()) WriteOutFile(dir, "smbios.bin", dump.data(), dump.size(), written);
  };
  s.text = [](const json& j, std::ostream& o) {
    o << "\nSMBIOS\n";
    if (!j.is_object()) return;
    // The 3.0 entry point wins here as it does in EntryPoint, so the heading describes the table
    // that was walked. The conditional yields a temporary, which the const reference keeps alive.
    const json& ep = j.value("entry_point_30", json()).is_null() ? j.value("entry_point_21", json()) : j["entry_point_30"];
    if (ep.is_null()) {
      o << "  (no entry point published)\n";
      return;
    }
    o << "  SMBIOS " << ep.value("version", "") << ", table of " << j.value("table_length", 0u) << " bytes at "
      << ep.value("table_address", "") << (ep.value("checksum_ok", false) ? "" : "  BAD ENTRY POINT CHECKSUM") << "\n";
    for (const auto& st : j.value("structures", json::array())) {
      // Error entries hold only an offset and a message, so they must be handled before the other
      // fields are read.
      if (st.contains("error")) {
        o << "  at " << st["offset"].get<size_t>() << ": " << st["error"].get<std::string>() << "\n";
        continue;
      }
      char line[96];
      // The second number is what follows the formatted area, terminator included: length 26 and
      // size 50 print as "26 + 24 bytes". It cannot wrap, because size is at least length + 2.
      std::snprintf(line, sizeof line, "  %s  type %-3u %-22s %3u + %u bytes", st["handle"].get<std::string>().c_str(),
                    st["type"].get<unsigned>(), st["name"].get<std::string>().c_str(), st["length"].get<unsigned>(),
                    st["size"].get<unsigned>() - st["length"].get<unsigned>());
      o << line;
      const json& strings = st["strings"];
      for (size_t i = 0; i < strings.size() && i < 3; ++i) o << (i ? ", " : "  ") << "\"" << strings[i].get<std::string>() << "\"";
      // The count is the total, not the remainder: five strings show three and then "(5 strings)".
      if (strings.size() > 3) o << ", ... (" << strings.size() << " strings)";
      o << "\n";
    }
  };
  s.htmlTitle = "SMBIOS";
  s.html = [](const json& j, std::ostream& o) {
    if (!j.is_object()) {
      o << "<p class=\"none\">(no entry point published)</p>\n";
      return;
    }
    json entryPoints = json::array();
    for (const char* k : {"entry_point_30", "entry_point_21"})
      if (j.contains(k) && j[k].is_object()) entryPoints.push_back(j[k]);
    // The columns join the keys of both layouts: table_maximum_size comes only from the 3.0 entry
    // point, table_length and the structure count only from the 2.1 one.
    html::Table(o, entryPoints,
                {"anchor", "version", "checksum_ok", "table_address", "table_maximum_size", "table_length", "structures"});
    html::Table(o, j.value("structures", json::array()), {"handle", "type", "name", "length", "size", "strings"});
  };
  return s;
}

}  // namespace sim
