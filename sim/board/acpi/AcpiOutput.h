// The ACPI structures a boot published, read back from the platform as an OS would find them
// (the RSDPs in the configuration table, the RSDTs and XSDT they point at) together with every
// stored table as the SDT protocol lists it (install order, with keys), and written to files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/platform/Platform.h"

namespace sim {

struct PublishedTable {
  UINTN key = 0;            // 0 when found through the root tables (no SDT protocol)
  uint64_t address = 0;
  std::vector<uint8_t> bytes;
};

struct PublishedAcpi {
  uint64_t rsdp10 = 0, rsdp20 = 0;  // 0 when not published
  std::vector<uint8_t> rsdp10Bytes, rsdp20Bytes, rsdt10, rsdt20, xsdt;
  uint64_t rsdt10Address = 0, rsdt20Address = 0, xsdtAddress = 0;
  std::vector<PublishedTable> tables;
};

PublishedAcpi ReadPublishedAcpi(Platform& platform);

// Writes rsdp10.dat, rsdp20.dat, rsdt10.dat, rsdt20.dat, xsdt.dat and table-<key>-<SIG>.dat for
// each stored table into `dir` (created when missing), plus summary.json; returns the summary:
// keys, addresses, OEM fields, entries and whether each checksum verifies.
nlohmann::json WriteAcpiOutputs(const PublishedAcpi& acpi, const std::filesystem::path& dir);
// The summary as readable lines.
std::string AcpiSummaryText(const nlohmann::json& summary);

}  // namespace sim
