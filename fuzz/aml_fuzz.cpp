// Random AML bodies in a stored DSDT, driven through the SDT protocol as a table consumer would:
// Open on the body, a full GetChild walk, GetOption on every operand index of every object, and
// FindPath on a few paths from the body and from the first objects. The bytes after the table's
// Length in its page are poisoned, so a read past the table is reported like one past a heap
// buffer; the walk must end (every step moves forward).
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acpitable/AcpiProtocols.h"
#include "acpitable/AcpiTable.h"
#include "acpitable/aml/Aml.h"
#include "sim/platform/Platform.h"

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxSteps = 200000;
constexpr size_t kPathStarts = 16;
const char* const kPaths[] = {"\\", "\\_SB.PCI0", "_HID", "^ABCD.EFGH", "A.B.C.D", "\\____"};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxBody) return 0;
  std::vector<uint8_t> table(36 + size, 0);
  std::memcpy(table.data(), "DSDT", 4);
  uint32_t length = static_cast<uint32_t>(table.size());
  std::memcpy(table.data() + 4, &length, 4);
  table[8] = 2;
  if (size) std::memcpy(table.data() + 36, data, size);

  sim::Platform env;
  Check(AcpiTableDriverEntry(env.CoreImageHandle(), env.SystemTable()) == EFI_SUCCESS);
  auto* tp = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(env.FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
  auto* sdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(env.FindProtocol(EFI_ACPI_SDT_PROTOCOL_GUID));
  UINTN key = 0;
  Check(tp->InstallAcpiTable(tp, table.data(), table.size(), &key) == EFI_SUCCESS);
  EFI_ACPI_SDT_HEADER* stored;
  EFI_ACPI_TABLE_VERSION version;
  UINTN k;
  Check(sdt->GetAcpiTable(0, &stored, &version, &k) == EFI_SUCCESS);
  auto* base = reinterpret_cast<uint8_t*>(stored);
  size_t pageBytes = (length + 4095) / 4096 * 4096;
  __asan_poison_memory_region(base + length, pageBytes - length);

  EFI_ACPI_HANDLE opened = nullptr;
  if (sdt->Open(base + 36, &opened) == EFI_SUCCESS) {
    AmlHandle* h = AsAmlHandle(opened);
    Check(h->Start == base + 36 && h->Extent >= 1 && h->Extent <= size);
    sdt->Close(opened);
  }

  EFI_ACPI_HANDLE body = nullptr;
  Check(sdt->OpenSdt(key, &body) == EFI_SUCCESS);
  for (const char* p : kPaths) {
    EFI_ACPI_HANDLE out = nullptr;
    if (sdt->FindPath(body, const_cast<char*>(p), &out) == EFI_SUCCESS && out) sdt->Close(out);
  }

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
    for (UINTN i = 0; i <= 7; ++i) {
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
      for (const char* p : kPaths) {
        EFI_ACPI_HANDLE out = nullptr;
        if (sdt->FindPath(top.child, const_cast<char*>(p), &out) == EFI_SUCCESS && out) sdt->Close(out);
      }
    }
    EFI_ACPI_HANDLE descend = top.child;  // push_back may move `top`
    stack.push_back({descend, nullptr});
  }
  sdt->Close(body);
  __asan_unpoison_memory_region(base + length, pageBytes - length);
  return 0;
}
