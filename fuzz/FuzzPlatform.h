// What the fuzz targets check of a sim::Platform between inputs: what it holds at one moment
// (pool buffers, pages, open events, installed interfaces, configuration-table entries, driver
// mistakes), and an abort with the difference when an input left the platform holding anything
// it did not hold before the input. Header only; a target that includes it links sim_platform.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/platform/Platform.h"

namespace fuzzplatform {

struct Holdings {
  size_t pools = 0;
  uint64_t pages = 0;
  size_t events = 0;
  std::vector<sim::ProtocolRecord> interfaces;
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  size_t mistakes = 0;
};

inline Holdings HoldingsOf(const sim::Platform& p) {
  return {p.OutstandingPools(), p.OutstandingPages(), p.OpenEvents(), p.Protocols(), p.ConfigurationTables(),
          p.Mistakes().size()};
}

inline bool SameInterfaces(const std::vector<sim::ProtocolRecord>& a, const std::vector<sim::ProtocolRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].handle != b[i].handle || a[i].interface != b[i].interface ||
        std::memcmp(&a[i].guid, &b[i].guid, sizeof(EFI_GUID)) != 0)
      return false;
  return true;
}

inline bool SameTables(const std::vector<EFI_CONFIGURATION_TABLE>& a, const std::vector<EFI_CONFIGURATION_TABLE>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].VendorTable != b[i].VendorTable || std::memcmp(&a[i].VendorGuid, &b[i].VendorGuid, sizeof(EFI_GUID)) != 0)
      return false;
  return true;
}

// Aborts, naming what differs, unless the platform holds exactly what `before` recorded and no
// driver mistake was added since.
inline void CheckUnchanged(const sim::Platform& p, const Holdings& before, const char* after) {
  const Holdings now = HoldingsOf(p);
  std::string what;
  if (now.pools != before.pools)
    what += " pool buffers " + std::to_string(before.pools) + " -> " + std::to_string(now.pools) + ";";
  if (now.pages != before.pages)
    what += " pages " + std::to_string(before.pages) + " -> " + std::to_string(now.pages) + ";";
  if (now.events != before.events)
    what += " open events " + std::to_string(before.events) + " -> " + std::to_string(now.events) + ";";
  if (!SameInterfaces(now.interfaces, before.interfaces))
    what += " interfaces " + std::to_string(before.interfaces.size()) + " -> " +
            std::to_string(now.interfaces.size()) + " (or moved);";
  if (!SameTables(now.tables, before.tables))
    what += " configuration tables " + std::to_string(before.tables.size()) + " -> " +
            std::to_string(now.tables.size()) + " (or replaced);";
  for (size_t i = before.mistakes; i < p.Mistakes().size(); ++i) what += " mistake: " + p.Mistakes()[i] + ";";
  if (what.empty()) return;
  std::fprintf(stderr, "the platform changed during %s:%s\n", after, what.c_str());
  std::abort();
}

}  // namespace fuzzplatform
