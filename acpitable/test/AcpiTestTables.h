// Table builders, the root-structure consistency check and the table driver started on a
// sim::Platform, shared by the table driver's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "acpitable/AcpiTable.h"
#include "acpitable/AcpiTableStore.h"
#include "acpitable/OemIdentity.h"
#include "sim/platform/Platform.h"
#include "sim/platform/PlatformFixture.h"
#include "support/uefi/Guids.h"

namespace acpitest {

inline void FixChecksum(std::vector<UINT8>& t) {
  t[9] = 0;
  t[9] = static_cast<UINT8>(0 - AcpiByteSum(t.data(), t.size()));
}

// A table with a valid header ("INSTLR" identity, as an installer would write it), a checksum
// that verifies and a body of `fill` bytes.
inline std::vector<UINT8> MakeTable(const char* signature, UINT32 length, UINT8 fill = 0x11) {
  std::vector<UINT8> t(length, fill);
  std::memcpy(t.data(), signature, 4);
  AcpiWrite32(t.data(), 4, length);
  t[8] = 2;
  std::memcpy(t.data() + 10, "INSTLR", 6);
  std::memcpy(t.data() + 16, "INSTTBL1", 8);
  AcpiWrite32(t.data(), 24, 7);
  std::memcpy(t.data() + 28, "INTL", 4);
  AcpiWrite32(t.data(), 32, 0x20200925);
  FixChecksum(t);
  return t;
}
inline std::vector<UINT8> MakeFadt(UINT32 length = 276) {
  auto t = MakeTable("FACP", length, 0);
  t[8] = length >= 244 ? 6 : 1;
  FixChecksum(t);
  return t;
}
inline std::vector<UINT8> MakeFacs() {
  std::vector<UINT8> t(64, 0);
  std::memcpy(t.data(), "FACS", 4);
  AcpiWrite32(t.data(), 4, 64);
  AcpiWrite32(t.data(), 8, 0xC0FFEE);  // hardware signature: must survive untouched
  t[32] = 2;                            // version
  return t;
}

inline UINT8 Sum(const void* p, UINTN n) { return AcpiByteSum(p, n); }
inline UINT64 Addr(const void* p) { return reinterpret_cast<UINT64>(p); }

// The root members' addresses as each root table lists them (entry 0 included).
struct RootLists {
  std::vector<UINT64> rsdt10, rsdt20, xsdt;
};
inline RootLists ReadRoots(const AcpiTableStore* s) {
  RootLists r;
  for (UINTN i = 0; i < s->EntryCount10; ++i) r.rsdt10.push_back(AcpiRead32(s->Rsdt10, 36 + 4 * i));
  for (UINTN i = 0; i < s->EntryCount20; ++i) {
    r.rsdt20.push_back(AcpiRead32(s->Rsdt20, 36 + 4 * i));
    r.xsdt.push_back(AcpiRead64(s->Xsdt, 36 + 8 * i));
  }
  return r;
}

inline std::vector<StoredTable*> StoredTables(AcpiTableStore* s) {
  std::vector<StoredTable*> out;
  for (ListLink* l = s->Tables.Forward; l != &s->Tables; l = l->Forward) out.push_back(StoredTableFromLink(l));
  return out;
}

// Everything that must hold after any call, successful or not: checksums verify, lengths match
// the entry counts, the RSDPs point at the current root tables, the three root tables agree,
// list exactly the stored root members in install order (nothing twice), entry 0 is the FADT
// and the FADT links are current.
inline ::testing::AssertionResult StructuresConsistent(AcpiTableStore* s) {
  if (s == nullptr) return ::testing::AssertionFailure() << "no store";
  auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
  if (Sum(s->Rsdp10, 20) != 0) return fail("Rsdp10 checksum");
  if (Sum(s->Rsdp20, 20) != 0 || Sum(s->Rsdp20, 36) != 0) return fail("Rsdp20 checksums");
  if (s->Rsdp10->RsdtAddress != Addr(s->Rsdt10) || s->Rsdp20->RsdtAddress != Addr(s->Rsdt20) ||
      s->Rsdp20->XsdtAddress != Addr(s->Xsdt))
    return fail("RSDP addresses");
  if (s->Rsdt10->Length != 36 + 4 * s->EntryCount10 || s->Rsdt20->Length != 36 + 4 * s->EntryCount20 ||
      s->Xsdt->Length != 36 + 8 * s->EntryCount20)
    return fail("root lengths");
  if (s->EntryCount10 > gAcpiState.RootTableCapacity || s->EntryCount20 > gAcpiState.RootTableCapacity)
    return fail("entry count beyond capacity");
  if (Sum(s->Rsdt10, s->Rsdt10->Length) || Sum(s->Rsdt20, s->Rsdt20->Length) || Sum(s->Xsdt, s->Xsdt->Length))
    return fail("root checksums");
  // Compared in place, without copies: the fuzz target runs this after every call.
  if (s->EntryCount10 != s->EntryCount20 || s->EntryCount20 == 0) return fail("root tables disagree");
  for (UINTN i = 0; i < s->EntryCount20; ++i) {
    const UINT64 x = AcpiRead64(s->Xsdt, 36 + 8 * i);
    if (AcpiRead32(s->Rsdt10, 36 + 4 * i) != x || AcpiRead32(s->Rsdt20, 36 + 4 * i) != x)
      return fail("root tables disagree");
  }
  if (AcpiRead64(s->Xsdt, 36) != Addr(s->Fadt20)) return fail("entry 0 is not the FADT");
  UINTN member = 1;
  for (ListLink* l = s->Tables.Forward; l != &s->Tables; l = l->Forward) {
    const StoredTable* t = StoredTableFromLink(l);
    if (t->Signature != STORED_TABLE_SIGNATURE || t->PageBase != Addr(t->Table)) return fail("entry fields");
    if (t->PageCount != (t->Table->Length + 4095) / 4096) return fail("page count");
    const UINT32 sig = t->Table->Signature;
    if (sig != ACPI_SIG_FACS && Sum(t->Table, t->Table->Length) != 0) return fail("stored table checksum");
    if (sig == ACPI_SIG_FADT || sig == ACPI_SIG_FACS || sig == ACPI_SIG_DSDT) continue;
    if (member >= s->EntryCount20 || AcpiRead64(s->Xsdt, 36 + 8 * member) != Addr(t->Table))
      return fail("root members or their order");
    ++member;
  }
  if (member != s->EntryCount20) return fail("root members or their order");
  if (s->Fadt10 != nullptr) {
    if (AcpiRead32(s->Fadt10, FADT_DSDT_OFFSET) != s->Dsdt10 || AcpiRead64(s->Fadt10, FADT_X_DSDT_OFFSET) != s->Dsdt10)
      return fail("FADT DSDT link");
    if (AcpiRead32(s->Fadt10, FADT_FIRMWARE_CTRL_OFFSET) != s->Facs10 ||
        AcpiRead64(s->Fadt10, FADT_X_FIRMWARE_CTRL_OFFSET) != 0)
      return fail("FADT FACS link");
  }
  return ::testing::AssertionSuccess();
}

// The memory type of the page range the platform handed out at `address` (its start), or
// EfiMaxMemoryType when no outstanding range starts there.
inline EFI_MEMORY_TYPE PageType(const sim::Platform& p, UINT64 address) {
  for (const EFI_MEMORY_DESCRIPTOR& d : p.AllocatedPages())
    if (d.PhysicalStart == address) return static_cast<EFI_MEMORY_TYPE>(d.Type);
  return EfiMaxMemoryType;
}

// StructuresConsistent, and the platform holds no memory the store does not account for: the
// RSDP page, the root buffer and each stored table's pages, all below 4 GiB; the record, the
// entries and the notifiers as pool. No driver mistake was recorded.
inline ::testing::AssertionResult RootsConsistent(const sim::Platform& p) {
  AcpiTableStore* s = gAcpiState.Store;
  if (auto r = StructuresConsistent(s); !r) return r;
  auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
  // What the store holds, by start address: its tables' pages, the RSDP page, the root buffer.
  std::vector<std::pair<UINT64, UINTN>> pages;
  pages.reserve(64);
  UINTN expectedPools = 1;  // the store record
  for (ListLink* l = s->Tables.Forward; l != &s->Tables; l = l->Forward) {
    const StoredTable* t = StoredTableFromLink(l);
    ++expectedPools;
    pages.emplace_back(t->PageBase, t->PageCount);
  }
  for (ListLink* l = s->Notifiers.Forward; l != &s->Notifiers; l = l->Forward) ++expectedPools;
  pages.emplace_back(Addr(s->Rsdp10), 1);
  pages.emplace_back(Addr(s->Rsdt10), gAcpiState.RootTablePages);
  std::sort(pages.begin(), pages.end());
  for (size_t i = 1; i < pages.size(); ++i)
    if (pages[i].first == pages[i - 1].first) return fail("two holdings at one address");
  // As many ranges handed out as the store holds, each of them one of those: the same ranges.
  if (p.AllocatedPageRanges() != pages.size())
    return fail("pages leaked or lost: " + std::to_string(p.AllocatedPageRanges()));
  for (const auto& [base, count] : pages) {
    if (p.AllocatedPagesAt(base) != count) return fail("page range mismatch");
    if (base + count * 4096 > 0x100000000ULL) return fail("memory above 4 GiB");
  }
  if (p.OutstandingPools() != expectedPools) return fail("pool leaked: " + std::to_string(p.OutstandingPools()));
  return sim::NoMistakes(p);
}

// Starts the driver on `p`, as the firmware core would enter the image.
inline EFI_STATUS StartDriver(sim::Platform& p) {
  return AcpiTableDriverEntry(p.CoreImageHandle(), p.SystemTable());
}

// The protocols the driver installed (null before a successful start).
inline EFI_ACPI_TABLE_PROTOCOL* TableProtocol(const sim::Platform& p) {
  return static_cast<EFI_ACPI_TABLE_PROTOCOL*>(p.FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
}
inline EFI_ACPI_SDT_PROTOCOL* SdtProtocol(const sim::Platform& p) {
  return static_cast<EFI_ACPI_SDT_PROTOCOL*>(p.FindProtocol(EFI_ACPI_SDT_PROTOCOL_GUID));
}
// The handle carrying `guid`, or null.
inline EFI_HANDLE ProtocolHandle(const sim::Platform& p, const EFI_GUID& guid) {
  const std::vector<EFI_HANDLE> handles = p.HandlesWith(guid);
  return handles.empty() ? nullptr : handles.front();
}
// Calls a driver made to install protocol interfaces, one at a time or several at once.
inline UINT64 ProtocolInstallCalls(sim::Platform& p) {
  return p.Faults().Calls("InstallMultipleProtocolInterfaces") + p.Faults().Calls("InstallProtocolInterface");
}
// The TPL of each InstallConfigurationTable call a driver made, refused ones too.
inline std::vector<EFI_TPL> ConfigInstallTpls(const sim::Platform& p) {
  std::vector<EFI_TPL> tpls;
  for (const sim::ConfigurationTableCall& c : p.ConfigurationTableCalls()) tpls.push_back(c.tpl);
  return tpls;
}
// The nth InstallConfigurationTable call from now (1 = the next) fails.
inline void FailConfigInstall(sim::Platform& p, UINTN n) {
  p.Faults().FailService("InstallConfigurationTable", EFI_OUT_OF_RESOURCES, n - 1, 1);
}

// The board's "OAID" variable as the driver reads it; empty bytes delete it.
inline void SetOaid(sim::Platform& p, std::vector<UINT8> bytes) {
  p.SetVariable(u"OAID", OemIdentityVendorGuid,
                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                std::move(bytes));
}

struct InstallResult {
  EFI_STATUS status;
  UINTN key;
};
inline InstallResult Install(sim::Platform& p, const std::vector<UINT8>& table) {
  UINTN key = 0xDEAD;
  EFI_STATUS s = TableProtocol(p)->InstallAcpiTable(TableProtocol(p), table.data(), table.size(), &key);
  return {s, key};
}
inline EFI_STATUS Uninstall(sim::Platform& p, UINTN key) {
  return TableProtocol(p)->UninstallAcpiTable(TableProtocol(p), key);
}

}  // namespace acpitest
