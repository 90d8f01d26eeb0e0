// The ACPI tables the boot published, reached from the RSDP as an operating system would:
// RSDP -> XSDT/RSDT -> tables, FADT -> DSDT/FACS. --out writes each as SIG.dat for iasl -d.
#include <cstring>
#include <functional>
#include <map>

#include "sim/core/Hex.h"
#include "sim/dxesim/HtmlReport.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/platform/Platform.h"
#include "support/uefi/Guids.h"

namespace sim {

namespace {

using nlohmann::json;


// One table found in memory. data points at the table where it lies and no bytes are copied, so an
// entry is usable only as long as that memory is. listedBy keeps the order of discovery: its first
// element decides where the HTML tree places the table, and it is empty only for the RSDP, which
// makes that the root.
struct AcpiTable {
  std::string signature;
  const uint8_t* data;
  uint32_t length;
  std::vector<std::string> listedBy;  // the structures that point at it (RSDP, XSDT, RSDT, FACP)
};

// The result vector doubles as the list of tables already visited. It fills in a fixed order:
// RSDP, then XSDT and RSDT, then the tables they list, then DSDT and FACS. It stays empty when no
// RSDP is published or its signature does not match.
std::vector<AcpiTable> CollectAcpi(Platform& platform) {
  std::vector<AcpiTable> out;
  auto* rsdp = static_cast<const uint8_t*>(platform.FindConfigurationTable(EFI_ACPI_20_TABLE_GUID));
  if (!rsdp) rsdp = static_cast<const uint8_t*>(platform.FindConfigurationTable(EFI_ACPI_10_TABLE_GUID));
  if (!rsdp || std::memcmp(rsdp, "RSD PTR ", 8) != 0) return out;
  uint32_t rsdpLength = rsdp[15] >= 2 ? 36 : 20;
  out.push_back({"RSDP", rsdp, rsdpLength, {}});
  // Adds the table at an address once. False means rejected or already known; in the second case
  // the new referrer is still recorded, so a table in both roots ends with listedBy {XSDT, RSDT}.
  // The address is read directly, so it must be mapped in this process.
  auto header = [&](uint64_t address, const char* expect, const std::string& by) -> bool {
    if (address == 0) return false;
    const auto* t = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    uint32_t length;
    std::memcpy(&length, t + 4, 4);
    bool facs = std::memcmp(t, "FACS", 4) == 0;
    // The FACS has its own 64-byte minimum, the others need the 36-byte common header. The lower
    // bound is what lets later code subtract 36 from a length without wrapping.
    if (length < (facs ? 64u : 36u) || length > (16u << 20)) return false;
    if (expect && std::memcmp(t, expect, 4) != 0) return false;
    // Identity is the address, not the signature, so several tables with the same signature at
    // different addresses are all kept.
    for (auto& seen : out)
      if (seen.data == t) {
        seen.listedBy.push_back(by);
        return false;
      }
    out.push_back({std::string(reinterpret_cast<const char*>(t), 4), t, length, {by}});
    return true;
  };
  uint32_t rsdt;
  std::memcpy(&rsdt, rsdp + 16, 4);
  uint64_t xsdt = 0;
  if (rsdp[15] >= 2) std::memcpy(&xsdt, rsdp + 24, 8);
  size_t first = out.size();
  if (xsdt) header(xsdt, "XSDT", "RSDP");
  if (rsdt) header(rsdt, "RSDT", "RSDP");
  // Fixes the range before the loop appends, so only the XSDT and RSDT are read as arrays of
  // addresses.
  size_t roots = out.size();
  for (size_t r = first; r < roots; ++r) {
    bool wide = out[r].signature == "XSDT";
    size_t entry = wide ? 8 : 4;
    // An XSDT of 60 bytes gives (60 - 36) / 8 = 3 entries, an RSDT of 48 bytes gives (48 - 36) / 4
    // = 3.
    size_t count = (out[r].length - 36) / entry;
    for (size_t i = 0; i < count && i < 256; ++i) {
      // Zeroed first because an RSDT entry fills only the low four bytes.
      uint64_t address = 0;
      std::memcpy(&address, out[r].data + 36 + i * entry, entry);
      // The signature passed here lives inside out, which may reallocate. The new entry copies it
      // before push_back moves anything, and that order must be kept.
      header(address, nullptr, out[r].signature);
    }
  }
  // Indexed rather than range-based because header() appends to out during the loop. f stays
  // valid, as it points at the table's bytes and not into the vector.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].signature != "FACP" || out[i].length < 44) continue;
    const uint8_t* f = out[i].data;
    uint32_t facs32, dsdt32;
    std::memcpy(&facs32, f + 36, 4);
    std::memcpy(&dsdt32, f + 40, 4);
    uint64_t xfacs = 0, xdsdt = 0;
    // 148 is the end of the second 64-bit address (140 + 8); a shorter table has only the 32-bit
    // fields.
    if (out[i].length >= 148) {
      std::memcpy(&xfacs, f + 132, 8);
      std::memcpy(&xdsdt, f + 140, 8);
    }
    // A nonzero 64-bit address wins over the 32-bit one. If both are zero, header() drops the
    // call.
    header(xdsdt ? xdsdt : dsdt32, "DSDT", "FACP");
    header(xfacs ? xfacs : facs32, "FACS", "FACP");
  }
  return out;
}

// A fixed-width text field of a table header, up to its NUL padding.
std::string FieldText(const uint8_t* field, size_t width) {
  const char* text = reinterpret_cast<const char*>(field);
  // A field filled to its full width has no NUL, so the width bound is what ends the read.
  return std::string(text, strnlen(text, width));
}

json AcpiJson(const std::vector<AcpiTable>& tables) {
  json list = json::array();
  for (const auto& t : tables) {
    json e = {{"signature", t.signature}, {"length", t.length},
              {"address", Hex(reinterpret_cast<uintptr_t>(t.data))}, {"listed_by", t.listedBy}};
    // The RSDP and FACS do not carry the common header, so they get none of these keys. The
    // renderers test for the keys with contains() instead of by signature.
    if (t.signature != "RSDP" && t.signature != "FACS" && t.length >= 36) {
      e["revision"] = t.data[8];
      e["oem_id"] = FieldText(t.data + 10, 6);
      e["oem_table_id"] = FieldText(t.data + 16, 8);
      uint32_t rev;
      std::memcpy(&rev, t.data + 24, 4);
      e["oem_revision"] = Hex(rev);
      // The sum wraps modulo 256 and must come to zero with the checksum byte included: other
      // bytes adding to 0xF0 need a checksum of 0x10.
      uint8_t sum = 0;
      for (uint32_t i = 0; i < t.length; ++i) sum = static_cast<uint8_t>(sum + t.data[i]);
      e["checksum_ok"] = sum == 0;
    }
    list.push_back(e);
  }
  return list;
}

void WriteTables(const std::vector<AcpiTable>& tables, const std::filesystem::path& dir, json& written) {
  std::map<std::string, int> seen;
  for (const auto& t : tables) {
    // The first table of a signature gets no number, so three SSDTs become SSDT.dat, SSDT1.dat and
    // SSDT2.dat.
    int n = seen[t.signature]++;
    WriteOutFile(dir, t.signature + (n ? std::to_string(n) : "") + ".dat", t.data, t.length, written);
  }
}

}  // namespace

ReportSection AcpiTablesSection() {
  ReportSection s;
  s.key = "acpi_tables";
  s.collect = [](BootContext& boot) { return AcpiJson(CollectAcpi(boot.platform)); };
  // Walks the tables again because the JSON holds only their descriptions, not their bytes.
  s.write = [](BootContext& boot, const json&, const std::filesystem::path& dir, json& written) {
    WriteTables(CollectAcpi(boot.platform), dir, written);
  };
  s.htmlTitle = "ACPI";
  s.html = [](const json& tables, std::ostream& o) {
    // RSDP -> XSDT/RSDT -> tables, FACP -> DSDT/FACS: each table under the first structure that
    // points at it, with the others named beside it.
    using html::Escape;
    if (!tables.is_array() || tables.empty()) {
      o << "<p class=\"none\">(no RSDP published)</p>\n";
      return;
    }
    // A std::function because the lambda calls itself by name.
    std::function<void(const std::string&, int)> under = [&](const std::string& parent, int depth) {
      // Nesting goes by signature, so a second XSDT listed by the first would match itself as
      // parent without end; this limit stops it. The normal chain RSDP, XSDT, FACP, DSDT needs
      // depths 0 to 3.
      if (depth > 4) return;
      bool any = false;
      for (const auto& t : tables) {
        const json& by = t.value("listed_by", json::array());
        // An empty parent selects the entries nobody lists. Otherwise only the first lister
        // counts, and the loop from index 1 below names the rest.
        if (parent.empty() ? !by.empty() : (by.empty() || by[0] != parent)) continue;
        if (!any) o << "<ul class=\"tree\">\n";
        any = true;
        std::string sig = t.value("signature", "");
        o << "<li><b>" << Escape(sig) << "</b> " << t.value("length", 0u) << " bytes at "
          << Escape(t.value("address", ""));
        if (t.contains("oem_id"))
          o << " <span class=\"tag\">OEM \"" << Escape(t.value("oem_id", "")) << "\" \""
            << Escape(t.value("oem_table_id", "")) << "\" rev " << Escape(t.value("oem_revision", "")) << "</span>";
        if (t.contains("checksum_ok"))
          o << (t["checksum_ok"].get<bool>() ? " <span class=\"ok\">checksum ok</span>"
                                             : " <span class=\"bad\">BAD CHECKSUM</span>");
        for (size_t i = 1; i < by.size(); ++i) o << " <span class=\"tag\">also in " << Escape(html::Text(by[i])) << "</span>";
        if (sig == "RSDP" || sig == "XSDT" || sig == "RSDT" || sig == "FACP") under(sig, depth + 1);
        o << "</li>\n";
      }
      if (any) o << "</ul>\n";
    };
    under("", 0);
    html::Table(o, tables, {"signature", "length", "address", "revision", "oem_id", "oem_table_id", "oem_revision",
                            "checksum_ok", "listed_by"});
  };
  // Reads signature and length without defaults, so AcpiJson must set both for each table, and
  // oem_table_id whenever it sets oem_id.
  s.text = [](const json& tables, std::ostream& o) {
    o << "\nACPI tables\n";
    if (tables.empty()) o << "  (no RSDP published)\n";
    for (const auto& t : tables) {
      o << "  " << t["signature"].get<std::string>() << "  " << t["length"].get<uint32_t>() << " bytes";
      if (t.contains("oem_id"))
        o << "  OEM \"" << t["oem_id"].get<std::string>() << "\" \"" << t["oem_table_id"].get<std::string>() << "\"";
      if (t.contains("checksum_ok") && !t["checksum_ok"].get<bool>()) o << "  BAD CHECKSUM";
      o << "\n";
    }
  };
  return s;
}

}  // namespace sim
