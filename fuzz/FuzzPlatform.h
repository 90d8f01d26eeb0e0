// What the fuzz targets check of a sim::Platform between inputs, and how they bring it back.
//
// A target builds its platform once per process (in LLVMFuzzerInitialize) and runs every input
// on it. `HoldingsOf` records what the platform holds at one moment (pool buffers, pages, open
// events, installed interfaces, configuration-table entries, driver mistakes); `CheckUnchanged`
// aborts with the difference when an input left the platform holding anything it did not hold
// before, and `CheckOnlyKept` when it left more than a driver keeps on purpose; `RollBack` gives
// back what a driver kept on purpose (its protocol, its tables, the pool it keeps for the boot),
// so that the next input starts from the same platform as the first. Header only; a target that
// includes it links sim_platform.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/platform/Platform.h"

namespace fuzzplatform {

struct Holdings {
  std::vector<sim::PoolBuffer> pools;          // by address
  std::vector<EFI_MEMORY_DESCRIPTOR> pages;    // by address
  size_t events = 0;
  std::vector<sim::ProtocolRecord> interfaces;
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  size_t mistakes = 0;
};

inline Holdings HoldingsOf(const sim::Platform& p) {
  return {p.Pools(), p.AllocatedPages(), p.OpenEvents(), p.Protocols(), p.ConfigurationTables(), p.Mistakes().size()};
}

inline bool SameInterface(const sim::ProtocolRecord& a, const sim::ProtocolRecord& b) {
  return a.handle == b.handle && a.interface == b.interface && std::memcmp(&a.guid, &b.guid, sizeof(EFI_GUID)) == 0;
}
inline bool SameTable(const EFI_CONFIGURATION_TABLE& a, const EFI_CONFIGURATION_TABLE& b) {
  return a.VendorTable == b.VendorTable && std::memcmp(&a.VendorGuid, &b.VendorGuid, sizeof(EFI_GUID)) == 0;
}
inline bool SamePages(const EFI_MEMORY_DESCRIPTOR& a, const EFI_MEMORY_DESCRIPTOR& b) {
  return a.PhysicalStart == b.PhysicalStart && a.NumberOfPages == b.NumberOfPages;
}
inline bool SamePool(const sim::PoolBuffer& a, const sim::PoolBuffer& b) { return a.buffer == b.buffer; }

template <typename T, typename Same>
bool Contains(const std::vector<T>& list, const T& item, Same same) {
  return std::any_of(list.begin(), list.end(), [&](const T& x) { return same(x, item); });
}
template <typename T, typename Same>
bool SameList(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
}

[[noreturn]] inline void Fail(const char* after, const std::string& what) {
  std::fprintf(stderr, "the platform changed during %s:%s\n", after, what.c_str());
  std::abort();
}

// Aborts, naming what differs, unless the platform holds exactly what `before` recorded (the
// same pool buffers and page ranges, open events, interfaces and tables) and no driver mistake
// was added since.
inline void CheckUnchanged(const sim::Platform& p, const Holdings& before, const char* after) {
  const Holdings now = HoldingsOf(p);
  std::string what;
  auto count = [](size_t a, size_t b) { return " " + std::to_string(a) + " -> " + std::to_string(b) + ";"; };
  if (!SameList(now.pools, before.pools, SamePool)) what += " pool buffers" + count(before.pools.size(), now.pools.size());
  if (!SameList(now.pages, before.pages, SamePages))
    what += " page ranges" + count(before.pages.size(), now.pages.size());
  if (now.events != before.events) what += " open events" + count(before.events, now.events);
  if (!SameList(now.interfaces, before.interfaces, SameInterface))
    what += " interfaces (or moved)" + count(before.interfaces.size(), now.interfaces.size());
  if (!SameList(now.tables, before.tables, SameTable))
    what += " configuration tables (or replaced)" + count(before.tables.size(), now.tables.size());
  for (size_t i = before.mistakes; i < p.Mistakes().size(); ++i) what += " mistake: " + p.Mistakes()[i] + ";";
  if (!what.empty()) Fail(after, what);
}

// What a driver keeps for the boot on purpose, beside its pool buffers (which the target checks
// itself): interfaces it installs and configuration-table entries it adds.
struct Kept {
  size_t interfaces = 0;
  size_t tables = 0;
};

// Aborts, naming what differs, unless the platform still holds everything `before` recorded and,
// beyond it, at most the interfaces and table entries in `kept`: no page range, open event or
// driver mistake more. For an input that starts a driver, whose kept state RollBack then takes.
inline void CheckOnlyKept(const sim::Platform& p, const Holdings& before, Kept kept, const char* after) {
  const Holdings now = HoldingsOf(p);
  std::string what;
  auto count = [](size_t a, size_t b) { return " " + std::to_string(a) + " -> " + std::to_string(b) + ";"; };
  if (!SameList(now.pages, before.pages, SamePages)) what += " page ranges" + count(before.pages.size(), now.pages.size());
  if (now.events != before.events) what += " open events" + count(before.events, now.events);
  auto keeps = [](const auto& now, const auto& before, size_t more, auto same) {
    return now.size() <= before.size() + more &&
           std::all_of(before.begin(), before.end(), [&](const auto& x) { return Contains(now, x, same); });
  };
  if (!keeps(now.interfaces, before.interfaces, kept.interfaces, SameInterface))
    what += " interfaces (or one of before gone)" + count(before.interfaces.size(), now.interfaces.size());
  if (!keeps(now.tables, before.tables, kept.tables, SameTable))
    what += " configuration tables (or one of before gone)" + count(before.tables.size(), now.tables.size());
  for (size_t i = before.mistakes; i < p.Mistakes().size(); ++i) what += " mistake: " + p.Mistakes()[i] + ";";
  if (!what.empty()) Fail(after, what);
}

// Brings the platform back to `before`, as if the input had run on a platform of its own:
// clears the fault plan (so that the frees below are not refused), uninstalls the interfaces
// installed since, puts back the configuration-table entries the input added, replaced or
// removed (only those: an entry put back signals its GUID's event group), frees the pool buffers
// and pages allocated since and drops the platform's history. Whatever else the input ended or
// changed of what `before` held (an interface of before gone, a page range of before freed, an
// event left open, a table entry that cannot be put back in its place) aborts, as it means the
// harness's own setup was touched. Check the input's leaks first: after this nothing is left.
inline void RollBack(sim::Platform& p, const Holdings& before) {
  p.Faults().Clear();
  const Holdings now = HoldingsOf(p);
  std::string what;
  for (auto it = now.interfaces.rbegin(); it != now.interfaces.rend(); ++it)
    if (!Contains(before.interfaces, *it, SameInterface) &&
        p.UninstallProtocol(it->handle, it->guid, it->interface) != EFI_SUCCESS)
      what += " an interface cannot be uninstalled;";
  for (const EFI_CONFIGURATION_TABLE& t : now.tables)
    if (!Contains(before.tables, t, SameTable)) p.AddConfigurationTable(t.VendorGuid, nullptr);
  for (const EFI_CONFIGURATION_TABLE& t : before.tables)
    if (!Contains(now.tables, t, SameTable)) p.AddConfigurationTable(t.VendorGuid, t.VendorTable);
  for (const sim::PoolBuffer& b : now.pools)
    if (!Contains(before.pools, b, SamePool)) p.BootServices()->FreePool(b.buffer);
  for (const EFI_MEMORY_DESCRIPTOR& d : now.pages)
    if (!Contains(before.pages, d, SamePages)) p.BootServices()->FreePages(d.PhysicalStart, d.NumberOfPages);
  const Holdings after = HoldingsOf(p);
  if (!SameList(after.interfaces, before.interfaces, SameInterface)) what += " an interface of before is gone;";
  if (!SameList(after.tables, before.tables, SameTable)) what += " the configuration tables are not as before;";
  if (!SameList(after.pools, before.pools, SamePool)) what += " a pool buffer of before was freed;";
  if (!SameList(after.pages, before.pages, SamePages)) what += " a page range of before was freed;";
  if (after.events != before.events) what += " open events changed;";
  if (!what.empty()) Fail("a roll-back", what);
  p.DropHistory();
}

}  // namespace fuzzplatform
