// The driver on the shared emulated platform (sim::Platform) with the default board's identity
// PCDs and tables: what a boot installs, how it is published, and every allocation of each of
// the board's installs failed one at a time through the platform's fault injector.
#include <gtest/gtest.h>

#include "acpitable/test/AcpiTestTables.h"
#include "sim/board/acpi/BoardAcpi.h"
#include "sim/platform/Platform.h"

namespace acpitest {
namespace {

// Runs the driver on an emulated platform with the board's identity PCDs and ACPI tables. Start
// sets the PCDs before the driver's entry, because the root headers read them while the store is
// built. The tests then install the board's tables, look at the store through gAcpiState and
// compare it with what the platform reports. The store pointer is global, so it belongs to the
// platform started last.
EFI_STATUS Start(sim::Platform& p) {
  sim::SetBoardAcpiPcds(p);
  return AcpiTableDriverEntry(p.CoreImageHandle(), p.SystemTable());
}

// The size passed has to equal the Length in the table's header, or the install is refused. The
// key is dropped, as only the status matters to the callers.
EFI_STATUS Install(sim::Platform& p, const sim::AcpiTableBlob& blob) {
  UINTN key = 0;
  return TableProtocol(p)->InstallAcpiTable(TableProtocol(p), blob.bytes.data(), blob.bytes.size(), &key);
}

// An address outside the map gives EfiMaxMemoryType, which is no real type, so a comparison with
// an expected type fails.
EFI_MEMORY_TYPE TypeAt(sim::Platform& p, UINT64 address) {
  for (const EFI_MEMORY_DESCRIPTOR& d : p.MemoryMap())
    if (address >= d.PhysicalStart && address < d.PhysicalStart + d.NumberOfPages * 4096)
      return static_cast<EFI_MEMORY_TYPE>(d.Type);
  return EfiMaxMemoryType;
}

TEST(AcpiOnPlatform, TheBoardsTablesArePublishedLinkedAndStamped) {
  sim::Platform p;
  ASSERT_EQ(Start(p), EFI_SUCCESS);
  AcpiTableStore* s = gAcpiState.Store;
  // Before any install the roots carry the board's PCD identity.
  EXPECT_EQ(std::memcmp(s->Xsdt->OemId, "DXESIM", 6), 0);
  EXPECT_EQ(std::memcmp(s->Xsdt->OemTableId, "DXEBOARD", 8), 0);
  EXPECT_EQ(std::memcmp(&s->Xsdt->CreatorId, "DXES", 4), 0);
  // Starting the driver builds the roots but publishes nothing; that happens on the first
  // successful install.
  EXPECT_EQ(p.FindConfigurationTable(EFI_ACPI_20_TABLE_GUID), nullptr);

  sim::BoardAcpiInstall installed = sim::InstallBoardAcpiTables(p);
  ASSERT_TRUE(installed.protocolFound);
  ASSERT_EQ(installed.items.size(), 8u);
  for (const auto& item : installed.items) EXPECT_EQ(item.status, EFI_SUCCESS) << item.name;
  EXPECT_TRUE(StructuresConsistent(s));
  EXPECT_EQ(p.FindConfigurationTable(EFI_ACPI_10_TABLE_GUID), s->Rsdp10);
  EXPECT_EQ(p.FindConfigurationTable(EFI_ACPI_20_TABLE_GUID), s->Rsdp20);
  // FADT present: the roots now carry its stamped identity; the creator stays the board's.
  EXPECT_EQ(std::memcmp(s->Rsdp20->OemId, "VORAX\0", 6), 0);
  EXPECT_EQ(std::memcmp(s->Rsdt10->OemTableId, "ZEPHRA64", 8), 0);
  EXPECT_EQ(std::memcmp(&s->Rsdt10->CreatorId, "DXES", 4), 0);
  // Eight tables are installed, but the FACS and DSDT are not listed and the FADT uses its slot,
  // which leaves 1 + 5 entries.
  EXPECT_EQ(s->EntryCount20, 6u);  // FADT slot, SSDT, APIC, MCFG, HPET, FPDT
  EXPECT_NE(s->Dsdt10, 0u);
  EXPECT_NE(s->Facs10, 0u);
  EXPECT_EQ(TypeAt(p, s->Facs10), EfiACPIMemoryNVS);
  EXPECT_EQ(TypeAt(p, s->Dsdt10), EfiACPIReclaimMemory);
  EXPECT_EQ(TypeAt(p, Addr(s->Rsdp10)), EfiACPIReclaimMemory);
  // The FPDT's basic boot performance pointer record points at the boot's FBPT.
  ASSERT_NE(installed.fbpt, 0u);
  // The list is in install order, so the last entry is the table installed last.
  const StoredTable* fpdt = StoredTables(s).back();
  ASSERT_EQ(fpdt->Table->Signature, ACPI_SIG_FPDT);
  // The 36-byte header is followed by the record's 8 bytes of type, length, revision and reserved
  // space, which puts the pointer at byte 44.
  EXPECT_EQ(AcpiRead64(fpdt->Table, 44), installed.fbpt);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(installed.fbpt), "FBPT", 4), 0);
  EXPECT_LT(installed.fbpt, 0x100000000ULL);
  EXPECT_TRUE(p.Mistakes().empty()) << p.Mistakes()[0];
}

TEST(AcpiOnPlatform, TheBoardMaySetOaid) {
  sim::Platform p;
  // The first 6 bytes are expected as the OEM ID, the other 8 as the OEM table ID.
  const UINT8 oaid[14] = {'B', 'R', 'D', 'O', 'E', 'M', 'T', 'B', 'L', 'I', 'D', '0', '0', '1'};
  sim::SetOemIdentityVariable(p, oaid);
  ASSERT_EQ(Start(p), EFI_SUCCESS);
  sim::InstallBoardAcpiTables(p);
  for (StoredTable* t : StoredTables(gAcpiState.Store)) {
    // The FACS has no OEM fields; the bytes at those offsets hold other data.
    if (t->Table->Signature == ACPI_SIG_FACS) continue;
    EXPECT_EQ(std::memcmp(t->Table->OemId, "BRDOEM", 6), 0);
    EXPECT_EQ(std::memcmp(t->Table->OemTableId, "TBLID001", 8), 0);
  }
  // The RSDP gets this from the stamped FADT through CopyFadtIdentity.
  EXPECT_EQ(std::memcmp(gAcpiState.Store->Rsdp10->OemId, "BRDOEM", 6), 0);
}

TEST(AcpiOnPlatform, EveryAllocationOfEachBoardInstallFailedOneAtATime) {
  const std::vector<sim::AcpiTableBlob> blobs = sim::BoardAcpiBlobs();
  for (size_t index = 0; index < blobs.size(); ++index) {
    uint64_t made = 0;
    {
      // A first run without faults counts the allocations of this install; its platform is gone
      // before the failing runs start.
      sim::Platform p;
      ASSERT_EQ(Start(p), EFI_SUCCESS);
      for (size_t i = 0; i < index; ++i) ASSERT_EQ(Install(p, blobs[i]), EFI_SUCCESS);
      const uint64_t before = p.Faults().AllocationCount();
      ASSERT_EQ(Install(p, blobs[index]), EFI_SUCCESS) << blobs[index].name;
      made = p.Faults().AllocationCount() - before;
    }
    // None of these installs fills the root tables, so no fourth allocation for a larger buffer
    // occurs.
    EXPECT_EQ(made, 3u) << blobs[index].name << ": working copy, entry, pages";
    for (uint64_t n = 1; n <= made; ++n) {
      sim::Platform p;
      ASSERT_EQ(Start(p), EFI_SUCCESS);
      for (size_t i = 0; i < index; ++i) ASSERT_EQ(Install(p, blobs[i]), EFI_SUCCESS);
      const size_t pools = p.OutstandingPools();
      const uint64_t pages = p.OutstandingPages();
      const UINTN tables = StoredTables(gAcpiState.Store).size();
      // Allocations are counted from the platform's start: if 12 were made so far, n = 2 fails the
      // 14th, which is the entry.
      p.Faults().FailAllocation(p.Faults().AllocationCount() + n);
      EXPECT_EQ(Install(p, blobs[index]), EFI_OUT_OF_RESOURCES) << blobs[index].name << " failing " << n;
      EXPECT_TRUE(StructuresConsistent(gAcpiState.Store)) << blobs[index].name << " failing " << n;
      // Equal pool and page counts show that the failed install gave back what it had allocated
      // before the fault.
      EXPECT_EQ(p.OutstandingPools(), pools) << blobs[index].name << " failing " << n;
      EXPECT_EQ(p.OutstandingPages(), pages) << blobs[index].name << " failing " << n;
      EXPECT_EQ(StoredTables(gAcpiState.Store).size(), tables);
      EXPECT_TRUE(p.Mistakes().empty());
    }
  }
}

}  // namespace
}  // namespace acpitest
