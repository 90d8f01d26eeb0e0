/*
 * Captures the ACPI tables a platform has published, writes them to files with a JSON summary, and
 * renders that summary as text. ReadPublishedAcpi follows the root pointers and copies the bytes
 * it finds into a PublishedAcpi. WriteAcpiOutputs works from those copies alone, and
 * AcpiSummaryText from the JSON alone, so platform memory has to be valid only during the first
 * step. An empty byte vector stands for a structure that was not found, and the later steps test
 * for it.
 */
#include "sim/board/acpi/AcpiOutput.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "acpitable/AcpiProtocols.h"
#include "acpitable/AcpiTables.h"
#include "support/uefi/Guids.h"
#include "sim/core/Hex.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// Table addresses are pointers in this process, so they are read directly. The result is an
// independent copy that later changes to the table do not affect.
std::vector<uint8_t> Copy(uint64_t address, size_t length) {
  const auto* p = reinterpret_cast<const uint8_t*>(address);
  return std::vector<uint8_t>(p, p + length);
}

// A table's bytes by its own Length (the FACS has its Length at the same place).
std::vector<uint8_t> CopyTable(uint64_t address) {
  // A zero address gives an empty vector, which the writers below treat as an absent table.
  if (address == 0) return {};
  return Copy(address, AcpiRead32(reinterpret_cast<const void*>(address), ACPI_HEADER_LENGTH_OFFSET));
}

// Printable text of a fixed-width ASCII field: up to its first 0 byte, other bytes as \xNN.
std::string Text(const uint8_t* p, size_t n) {
  // The bytes "ABC" followed by zeros give "ABC", and a byte of 0x01 becomes the four characters
  // \x01, so the summary stays readable whatever the field holds.
  std::string s;
  for (size_t i = 0; i < n && p[i] != 0; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      s += static_cast<char>(p[i]);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", p[i]);
      s += b;
    }
  }
  return s;
}

// An ACPI checksum is right when all covered bytes add up to 0 modulo 256. If n is larger than the
// copy, the answer is false and nothing past the end is read.
bool SumsToZero(const std::vector<uint8_t>& bytes, size_t n) {
  return n <= bytes.size() && AcpiByteSum(bytes.data(), n) == 0;
}

// Picks the fields at their fixed offsets in the common ACPI table header. Anything shorter than a
// header gives a null JSON value, which becomes an object once the caller assigns its first key.
nlohmann::json Header(const std::vector<uint8_t>& t) {
  nlohmann::json j;
  if (t.size() < ACPI_HEADER_SIZE) return j;
  j["signature"] = std::string(t.begin(), t.begin() + 4);
  j["length"] = AcpiRead32(t.data(), 4);
  j["oemId"] = Text(t.data() + 10, 6);
  j["oemTableId"] = Text(t.data() + 16, 8);
  j["oemRevision"] = AcpiRead32(t.data(), 24);
  j["creatorId"] = Text(t.data() + 28, 4);
  j["creatorRevision"] = Hex(AcpiRead32(t.data(), 32));
  // The sum runs over the table's own Length, so a Length beyond the copied bytes is reported as a
  // bad checksum.
  j["checksumOk"] = SumsToZero(t, AcpiRead32(t.data(), 4));
  return j;
}

// The stream is a temporary, so the file is closed by the end of the statement.
void Write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

PublishedAcpi ReadPublishedAcpi(Platform& platform) {
  PublishedAcpi out;
  // Both root pointers are looked up separately because either may be published without the other;
  // a zero address skips its block below.
  out.rsdp10 = reinterpret_cast<uint64_t>(platform.FindConfigurationTable(EFI_ACPI_10_TABLE_GUID));
  out.rsdp20 = reinterpret_cast<uint64_t>(platform.FindConfigurationTable(EFI_ACPI_20_TABLE_GUID));
  if (out.rsdp10 != 0) {
    // The ACPI 1.0 pointer structure ends after the 32-bit RSDT address at offset 16, so no XSDT
    // address is looked for here.
    out.rsdp10Bytes = Copy(out.rsdp10, ACPI_RSDP_REV0_SIZE);
    out.rsdt10Address = AcpiRead32(out.rsdp10Bytes.data(), 16);
    out.rsdt10 = CopyTable(out.rsdt10Address);
  }
  if (out.rsdp20 != 0) {
    out.rsdp20Bytes = Copy(out.rsdp20, ACPI_RSDP_REV2_SIZE);
    // The newer structure carries both roots: the 32-bit RSDT address at offset 16 and the 64-bit
    // XSDT address at offset 24. Both are kept so that they can be compared.
    out.rsdt20Address = AcpiRead32(out.rsdp20Bytes.data(), 16);
    out.xsdtAddress = AcpiRead64(out.rsdp20Bytes.data(), 24);
    out.rsdt20 = CopyTable(out.rsdt20Address);
    out.xsdt = CopyTable(out.xsdtAddress);
  }
  if (auto* sdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(platform.FindProtocol(EFI_ACPI_SDT_PROTOCOL_GUID));
      sdt != nullptr && sdt->GetAcpiTable != nullptr) {
    // The protocol gives no count, so the index rises until a call returns something other than
    // EFI_SUCCESS.
    for (UINTN i = 0;; ++i) {
      EFI_ACPI_SDT_HEADER* table = nullptr;
      EFI_ACPI_TABLE_VERSION version = 0;
      UINTN key = 0;
      if (sdt->GetAcpiTable(i, &table, &version, &key) != EFI_SUCCESS) break;
      const auto address = reinterpret_cast<uint64_t>(table);
      // The key is kept because it later makes the file name distinct: two SSDTs with keys 1 and 9
      // go to different files.
      out.tables.push_back({key, address, CopyTable(address)});
    }
    // Returns even if the protocol listed nothing; the XSDT walk below is only for platforms
    // without a usable protocol.
    return out;
  }
  // Without the SDT protocol: the XSDT's members and the FADT's FACS and DSDT.
  for (size_t o = ACPI_HEADER_SIZE; o + 8 <= out.xsdt.size(); o += 8) {
    // The loop bound admits whole 8-byte entries only: an XSDT of 44 bytes has one, at offset 36,
    // and an empty copy has none.
    const uint64_t address = AcpiRead64(out.xsdt.data(), o);
    if (address == 0) continue;
    out.tables.push_back({0, address, CopyTable(address)});
    if (o == ACPI_HEADER_SIZE) {
      const auto& fadt = out.tables.back().bytes;
      for (size_t field : {FADT_FIRMWARE_CTRL_OFFSET, FADT_DSDT_OFFSET}) {
        if (const uint32_t linked = fadt.size() >= field + 4 ? AcpiRead32(fadt.data(), field) : 0; linked != 0)
          out.tables.push_back({0, linked, CopyTable(linked)});
      }
    }
  }
  return out;
}

nlohmann::json WriteAcpiOutputs(const PublishedAcpi& acpi, const fs::path& dir) {
  // The directory must exist before the first Write, because opening a file does not create its
  // parent.
  fs::create_directories(dir);
  nlohmann::json summary;
  auto rsdp = [&](const char* name, uint64_t address, const std::vector<uint8_t>& b) {
    nlohmann::json j;
    j["address"] = Hex(address);
    // An unpublished pointer still gets an entry in the summary, marked as such, but no file.
    if (b.empty()) {
      j["published"] = false;
      return j;
    }
    j["published"] = true;
    j["file"] = std::string(name) + ".dat";
    j["oemId"] = Text(b.data() + 9, 6);
    j["revision"] = b[15];
    j["rsdtAddress"] = Hex(AcpiRead32(b.data(), 16));
    // The first checksum covers only the ACPI 1.0 part of the structure, even in the newer form;
    // the extended one below covers the whole.
    j["checksumOk"] = SumsToZero(b, ACPI_RSDP_REV0_SIZE);
    // The number of bytes copied decides this, not the revision field, so the rsdp10 entry does
    // not get the XSDT fields.
    if (b.size() >= ACPI_RSDP_REV2_SIZE) {
      j["length"] = AcpiRead32(b.data(), 20);
      j["xsdtAddress"] = Hex(AcpiRead64(b.data(), 24));
      j["extendedChecksumOk"] = SumsToZero(b, ACPI_RSDP_REV2_SIZE);
    }
    Write(dir / (std::string(name) + ".dat"), b);
    return j;
  };
  summary["rsdp10"] = rsdp("rsdp10", acpi.rsdp10, acpi.rsdp10Bytes);
  summary["rsdp20"] = rsdp("rsdp20", acpi.rsdp20, acpi.rsdp20Bytes);
  // Shared by both kinds of root table, which differ only in entry width: 4 bytes in an RSDT, 8 in
  // an XSDT.
  auto root = [&](const char* name, uint64_t address, const std::vector<uint8_t>& b, size_t entrySize) {
    nlohmann::json j = Header(b);
    j["address"] = Hex(address);
    // Leaves out "entries" for a missing root, and AcpiSummaryText relies on that to skip its
    // line.
    if (b.empty()) return j;
    j["file"] = std::string(name) + ".dat";
    // Entries fill the rest of the table after the 36-byte header, so a 44-byte RSDT yields two,
    // at offsets 36 and 40.
    nlohmann::json entries = nlohmann::json::array();
    for (size_t o = ACPI_HEADER_SIZE; o + entrySize <= b.size(); o += entrySize)
      entries.push_back(Hex(entrySize == 4 ? AcpiRead32(b.data(), o) : AcpiRead64(b.data(), o)));
    j["entries"] = entries;
    Write(dir / (std::string(name) + ".dat"), b);
    return j;
  };
  summary["rsdt10"] = root("rsdt10", acpi.rsdt10Address, acpi.rsdt10, 4);
  summary["rsdt20"] = root("rsdt20", acpi.rsdt20Address, acpi.rsdt20, 4);
  summary["xsdt"] = root("xsdt", acpi.xsdtAddress, acpi.xsdt, 8);
  nlohmann::json tables = nlohmann::json::array();
  for (const PublishedTable& t : acpi.tables) {
    nlohmann::json j;
    // The placeholder keeps the file name below well formed when there are too few bytes for a
    // signature.
    const std::string signature = t.bytes.size() >= 4 ? std::string(t.bytes.begin(), t.bytes.begin() + 4) : "????";
    // The FACS shares only the signature and length with other tables, so Header would read
    // unrelated bytes as OEM fields.
    if (signature == "FACS") {
      j["signature"] = signature;
      j["length"] = AcpiRead32(t.bytes.data(), 4);
      j["checksumOk"] = nullptr;  // the FACS has no checksum
    } else {
      j = Header(t.bytes);
    }
    j["key"] = t.key;
    j["address"] = Hex(t.address);
    // A FACS with key 1 is written to table-1-FACS.dat.
    const std::string file = "table-" + std::to_string(t.key) + "-" + signature + ".dat";
    j["file"] = file;
    Write(dir / file, t.bytes);
    tables.push_back(j);
  }
  summary["tables"] = tables;
  std::ofstream(dir / "summary.json") << summary.dump(2) << "\n";
  return summary;
}

// Expects the JSON shape that WriteAcpiOutputs returns; a key renamed there must be renamed here
// too.
std::string AcpiSummaryText(const nlohmann::json& s) {
  std::ostringstream o;
  // Null means the structure has no checksum, which is different from a failed one.
  auto ok = [](const nlohmann::json& v) -> std::string {
    if (v.is_null()) return "n/a";
    return v.get<bool>() ? "ok" : "BAD";
  };
  for (const char* name : {"rsdp10", "rsdp20"}) {
    const auto& r = s[name];
    if (!r.value("published", false)) {
      o << name << ": not published\n";
      continue;
    }
    o << name << " @ " << r["address"].get<std::string>() << "  oem \"" << r["oemId"].get<std::string>()
      << "\"  rev " << r["revision"].get<int>() << "  rsdt " << r["rsdtAddress"].get<std::string>();
    if (r.contains("xsdtAddress")) o << "  xsdt " << r["xsdtAddress"].get<std::string>();
    o << "  checksum " << ok(r["checksumOk"]);
    if (r.contains("extendedChecksumOk")) o << "  extended " << ok(r["extendedChecksumOk"]);
    o << "\n";
  }
  for (const char* name : {"rsdt10", "rsdt20", "xsdt"}) {
    const auto& r = s[name];
    if (!r.contains("entries")) continue;
    o << name << " @ " << r["address"].get<std::string>() << "  oem \"" << r["oemId"].get<std::string>() << "\" \""
      << r["oemTableId"].get<std::string>() << "\" " << r["oemRevision"].get<uint32_t>() << "  checksum "
      << ok(r["checksumOk"]) << "  entries";
    for (const auto& e : r["entries"]) o << " " << e.get<std::string>();
    o << "\n";
  }
  for (const auto& t : s["tables"]) {
    o << "key " << t["key"].get<UINTN>() << "  " << t["signature"].get<std::string>() << " @ "
      << t["address"].get<std::string>() << "  length " << t["length"].get<uint32_t>();
    // The FACS entry has no OEM fields, so its line goes straight from length to checksum.
    if (t.contains("oemId"))
      o << "  oem \"" << t["oemId"].get<std::string>() << "\" \"" << t["oemTableId"].get<std::string>() << "\" "
        << t["oemRevision"].get<uint32_t>();
    o << "  checksum " << ok(t["checksumOk"]) << "\n";
  }
  return o.str();
}

}  // namespace sim
