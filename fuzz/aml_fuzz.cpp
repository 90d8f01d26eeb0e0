// Random AML bodies in a stored DSDT, driven through the SDT protocol as a table consumer would.
//
// One process starts the driver once; one input is one table body, installed as the store's DSDT
// and uninstalled again at the end, which must leave the platform as it was. In between: Open on the body, a full
// GetChild walk with GetOption on every operand index of every object, and FindPath from the
// body and from the first four objects of the walk, one path each. Each FindPath
// builds the name tree of the object it starts from (from the body: of every root object until
// the path is found), so the number of FindPath calls is what bounds an input's cost; the paths
// differ only in the lookup that follows the build, so each start takes the next path of the
// list, beginning at one the input's length picks, and across inputs every path runs from the
// body and from objects. Every handle the walk and the lookups return must lie inside the table.
// The bytes after the table's Length in its page are poisoned, so a read past the table is
// reported like one past a heap buffer; the walk must end (every step moves forward), and when
// every handle is closed the platform must hold exactly what it held before the walk.
// fuzz/aml.flags keeps inputs to 4 KiB, so that the fuzzer runs many of them; how the cost of a
// lookup or a walk grows with the table is measured on tables of 14 KB to 538 KB in
// bench/aml_bench.cpp, where a cost that grows worse than the table shows.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acpitable/AcpiProtocols.h"
#include "acpitable/AcpiTable.h"
#include "acpitable/aml/Aml.h"
#include "fuzz/FuzzPlatform.h"
#include "sim/platform/Platform.h"

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxSteps = 200000;
constexpr size_t kPathStarts = 4;
const char* const kPaths[] = {"\\", "\\_SB.PCI0", "_HID", "^ABCD.EFGH", "A.B.C.D", "\\____"};
constexpr size_t kPathCount = sizeof kPaths / sizeof kPaths[0];

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Table {
  uint8_t* base;
  uint32_t length;
};

// FindPath from `from`; a handle it returns lies inside the table and is closed again.
void Find(EFI_ACPI_SDT_PROTOCOL* sdt, EFI_ACPI_HANDLE from, const char* path, const Table& t) {
  EFI_ACPI_HANDLE out = nullptr;
  if (sdt->FindPath(from, const_cast<char*>(path), &out) != EFI_SUCCESS || out == nullptr) return;
  // An object, or the body itself for the root path (empty when the table is).
  AmlHandle* h = AsAmlHandle(out);
  Check(h->Start >= t.base + 36 && h->Start + h->Extent <= t.base + t.length);
  sdt->Close(out);
}

sim::Platform* gEnv;
EFI_ACPI_TABLE_PROTOCOL* gTable;
EFI_ACPI_SDT_PROTOCOL* gSdt;
fuzzplatform::Holdings* gIdle;  // the started driver's store, published and empty

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gEnv = new sim::Platform;
  gEnv->trace().SetRecording(false);  // millions of inputs would fill it
  Check(AcpiTableDriverEntry(gEnv->CoreImageHandle(), gEnv->SystemTable()) == EFI_SUCCESS);
  gTable = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(gEnv->FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
  gSdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(gEnv->FindProtocol(EFI_ACPI_SDT_PROTOCOL_GUID));
  Check(gTable != nullptr && gSdt != nullptr);
  // The store publishes its root pointers with its first table and keeps them published.
  std::vector<uint8_t> empty(36, 0);
  std::memcpy(empty.data(), "DSDT", 4);
  empty[4] = 36;
  UINTN key = 0;
  Check(gTable->InstallAcpiTable(gTable, empty.data(), empty.size(), &key) == EFI_SUCCESS);
  Check(gTable->UninstallAcpiTable(gTable, key) == EFI_SUCCESS);
  gEnv->DropHistory();
  gIdle = new fuzzplatform::Holdings(fuzzplatform::HoldingsOf(*gEnv));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxBody) return 0;
  std::vector<uint8_t> table(36 + size, 0);
  std::memcpy(table.data(), "DSDT", 4);
  uint32_t length = static_cast<uint32_t>(table.size());
  std::memcpy(table.data() + 4, &length, 4);
  table[8] = 2;
  if (size) std::memcpy(table.data() + 36, data, size);

  sim::Platform& env = *gEnv;
  EFI_ACPI_TABLE_PROTOCOL* tp = gTable;
  EFI_ACPI_SDT_PROTOCOL* sdt = gSdt;
  UINTN key = 0;
  Check(tp->InstallAcpiTable(tp, table.data(), table.size(), &key) == EFI_SUCCESS);
  EFI_ACPI_SDT_HEADER* stored;
  EFI_ACPI_TABLE_VERSION version;
  UINTN k;
  Check(sdt->GetAcpiTable(0, &stored, &version, &k) == EFI_SUCCESS);
  auto* base = reinterpret_cast<uint8_t*>(stored);
  const Table t{base, length};
  size_t pageBytes = (length + 4095) / 4096 * 4096;
  __asan_poison_memory_region(base + length, pageBytes - length);
  const fuzzplatform::Holdings stocked = fuzzplatform::HoldingsOf(env);

  EFI_ACPI_HANDLE opened = nullptr;
  if (sdt->Open(base + 36, &opened) == EFI_SUCCESS) {
    AmlHandle* h = AsAmlHandle(opened);
    Check(h->Start == base + 36 && h->Extent >= 1 && h->Extent <= size);
    sdt->Close(opened);
  }

  size_t nextPath = size % kPathCount;
  EFI_ACPI_HANDLE body = nullptr;
  Check(sdt->OpenSdt(key, &body) == EFI_SUCCESS);
  Find(sdt, body, kPaths[nextPath++ % kPathCount], t);

  // Depth-first walk with an explicit stack: hostile AML may nest deeper than the harness could recurse.
  struct Level {
    EFI_ACPI_HANDLE parent;
    EFI_ACPI_HANDLE child;
  };
  std::vector<Level> stack{{body, nullptr}};
  size_t steps = 0, pathStarts = 0;
  while (!stack.empty()) {
    Check(++steps < kMaxSteps);
    Level& top = stack.back();
    EFI_ACPI_HANDLE previous = top.child;
    // Each level owns its child cursor; the parent handle belongs to the level below.
    if (sdt->GetChild(top.parent, &top.child) != EFI_SUCCESS) {
      // The walk stops at malformed AML; the handle that was passed in is still the caller's.
      if (previous) sdt->Close(previous);
      stack.pop_back();
      continue;
    }
    if (previous) sdt->Close(previous);
    if (!top.child) {
      stack.pop_back();
      continue;
    }
    AmlHandle* c = AsAmlHandle(top.child);
    Check(c->Start >= base + 36 && c->Extent >= 1 && c->Start + c->Extent <= base + length);
    // Every operand index, and the first one past the last (every later index is answered the
    // same way, before any parsing).
    for (UINTN i = 0; i <= c->OpcodeRow->OperandCount + 1; ++i) {
      EFI_ACPI_DATA_TYPE type;
      const void* d;
      UINTN n;
      if (sdt->GetOption(top.child, i, &type, &d, &n) == EFI_SUCCESS && type != EFI_ACPI_DATA_TYPE_NONE) {
        auto* q = static_cast<const uint8_t*>(d);
        Check(q >= c->Start && n <= c->Extent && q + n <= c->Start + c->Extent);
      }
    }
    if (pathStarts < kPathStarts) {
      ++pathStarts;
      Find(sdt, top.child, kPaths[nextPath++ % kPathCount], t);
    }
    EFI_ACPI_HANDLE descend = top.child;  // push_back may move `top`
    stack.push_back({descend, nullptr});
  }
  sdt->Close(body);
  fuzzplatform::CheckUnchanged(env, stocked, "the walk");
  __asan_unpoison_memory_region(base + length, pageBytes - length);
  Check(tp->UninstallAcpiTable(tp, key) == EFI_SUCCESS);
  fuzzplatform::CheckUnchanged(env, *gIdle, "an input");
  env.DropHistory();
  return 0;
}
