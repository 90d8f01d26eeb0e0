// The ACPI table store: the driver's one private record, the stored-table and notifier entries,
// and the internal operations that keep the RSDPs, both RSDTs and the XSDT consistent.
//
// The SDT side (acpitable/aml/) reads `Tables` (install order) and owns the `Notifiers` entries;
// the store calls every notifier after each successful install.
#pragma once

#include "acpitable/AcpiProtocols.h"
#include "acpitable/AcpiTables.h"
#include "support/uefi/Pcd.h"
#include "support/uefi/SystemTable.h"

// A doubly linked, circular list link; a list head is a link whose neighbours are itself when empty.
struct ListLink {
  ListLink* Forward;
  ListLink* Back;
};
inline void ListInit(ListLink* head) { head->Forward = head->Back = head; }
inline bool ListIsEmpty(const ListLink* head) { return head->Forward == head; }
inline void ListInsertTail(ListLink* head, ListLink* link) {
  link->Forward = head;
  link->Back = head->Back;
  head->Back->Forward = link;
  head->Back = link;
}
inline void ListRemove(ListLink* link) {
  link->Back->Forward = link->Forward;
  link->Forward->Back = link->Back;
  link->Forward = link->Back = link;
}
// The record whose member at byte offset `offset` is `link`.
template <typename T>
T* ListRecord(ListLink* link, UINTN offset) {
  return reinterpret_cast<T*>(reinterpret_cast<UINT8*>(link) - offset);
}

inline constexpr UINT64 ACPI_TABLE_STORE_SIGNATURE = Signature32('S', 'T', 'A', 'E');
inline constexpr UINT32 STORED_TABLE_SIGNATURE = Signature32('E', 'A', 'T', 'L');
inline constexpr UINT32 TABLE_NOTIFIER_SIGNATURE = Signature32('E', 'A', 'N', 'L');

// One installed table; its copy lies in whole pages of ACPI memory below 4 GiB.
struct StoredTable {
  UINT32 Signature;  // "EATL"
  ListLink Link;     // place in AcpiTableStore::Tables
  EFI_ACPI_TABLE_VERSION Versions;
  EFI_ACPI_SDT_HEADER* Table;  // the copy (the FACS too, though it has only Signature and Length)
  EFI_PHYSICAL_ADDRESS PageBase;
  UINTN PageCount;
  UINTN Key;
};
inline StoredTable* StoredTableFromLink(ListLink* link) {
  return ListRecord<StoredTable>(link, __builtin_offsetof(StoredTable, Link));
}

// A function registered through the SDT protocol's RegisterNotify.
struct TableNotifier {
  UINT32 Signature;  // "EANL"
  ListLink Link;     // place in AcpiTableStore::Notifiers, registration order
  EFI_ACPI_NOTIFICATION_FN Function;
};
inline TableNotifier* TableNotifierFromLink(ListLink* link) {
  return ListRecord<TableNotifier>(link, __builtin_offsetof(TableNotifier, Link));
}

// One walk over the notifiers in progress. Notifiers run foreign code that may install a table
// (a nested walk) or unregister any notifier, so each walk keeps its next link here, where
// unregistering can move it on before the entry is freed.
struct NotifierWalk {
  ListLink* Next;
  NotifierWalk* Outer;
};

// The driver's private record. The …10 / …20 members of each pair are set and cleared together;
// the …10 member is the one written into the ACPI 1.0 structures.
struct AcpiTableStore {
  UINT64 Signature;  // "STAE" in the low four bytes
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER* Rsdp10;
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER* Rsdp20;
  EFI_ACPI_SDT_HEADER* Rsdt10;
  EFI_ACPI_SDT_HEADER* Rsdt20;
  EFI_ACPI_SDT_HEADER* Xsdt;
  EFI_ACPI_SDT_HEADER* Fadt10;
  EFI_ACPI_SDT_HEADER* Fadt20;
  UINT64 Facs10;
  UINT64 Facs20;
  UINT64 Dsdt10;
  UINT64 Dsdt20;
  ListLink Tables;      // StoredTable entries, install order
  UINTN EntryCount10;   // entries in Rsdt10, the FADT slot included
  UINTN EntryCount20;   // entries in Rsdt20 and in the XSDT, the FADT slot included
  UINTN NextKey;
  EFI_ACPI_TABLE_PROTOCOL TableProtocol;
  EFI_ACPI_SDT_PROTOCOL SdtProtocol;
  ListLink Notifiers;   // TableNotifier entries, registration order
  NotifierWalk* Walks;  // the innermost walk over Notifiers in progress, or NULL
};

inline AcpiTableStore* StoreFromTableProtocol(EFI_ACPI_TABLE_PROTOCOL* protocol) {
  const UINTN offset = __builtin_offsetof(AcpiTableStore, TableProtocol);
  return reinterpret_cast<AcpiTableStore*>(reinterpret_cast<UINT8*>(protocol) - offset);
}

#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr UINTN ROOT_TABLE_START_CAPACITY = 220;
inline constexpr UINTN ROOT_TABLE_GROWTH = 220;
inline constexpr UINTN ROOT_TABLE_MIN_GROWN_PAGES = 100;
#else
// The fuzz build's root tables start small and grow by little, so that an input reaches a growth,
// and the growth of a grown buffer, in a few installs instead of hundreds (each install re-sums
// the roots); the code that grows them is the same.
inline constexpr UINTN ROOT_TABLE_START_CAPACITY = 8;
inline constexpr UINTN ROOT_TABLE_GROWTH = 8;
inline constexpr UINTN ROOT_TABLE_MIN_GROWN_PAGES = 2;
#endif
inline constexpr UINT32 ROOT_TABLE_CREATOR_REVISION = 0x01000013;
inline constexpr UINT64 ACPI_MEMORY_MAX_ADDRESS = 0xFFFFFFFF;

// PCD tokens of the root headers' identity.
inline constexpr UINTN PCD_ACPI_DEFAULT_CREATOR_ID = 536;       // Get32
inline constexpr UINTN PCD_ACPI_DEFAULT_OEM_ID = 537;           // GetPtr, 6 bytes
inline constexpr UINTN PCD_ACPI_DEFAULT_OEM_REVISION = 538;     // Get32
inline constexpr UINTN PCD_ACPI_DEFAULT_OEM_TABLE_ID = 356;     // Get64, 8 bytes

// The image's mutable state besides the frame: value-initialised by the entry point.
struct AcpiDriverState {
  AcpiTableStore* Store;       // the driver-wide pointer the SDT functions reach the store by
  UINTN RootTableCapacity;     // entries each RSDT and the XSDT have room for
  UINTN RootTablePages;        // pages of the root table buffer
  PCD_PROTOCOL* Pcd;           // located on first use
  BOOLEAN PcdLocated;
  CHAR8 OemIdText[7];          // 6 bytes and a terminating 0
  CHAR8 OemTableIdText[9];     // 8 bytes and a terminating 0
};
extern AcpiDriverState gAcpiState;

// Driver start: builds the store and installs the table and SDT protocols on one new handle.
// Returns: the InstallMultipleProtocolInterfaces status; EFI_OUT_OF_RESOURCES (no pool for the
// record); EFI_LOAD_ERROR (no pages for the RSDPs or the root tables).
EFI_STATUS AcpiTableStoreStart();

// Hook of the SDT side: fills store->SdtProtocol (its nine functions, AcpiVersion 0x3E) before the
// entry installs both protocols with one InstallMultipleProtocolInterfaces call. Implemented in
// acpitable/aml/ (component acpitable_aml).
void InitSdtProtocol(AcpiTableStore* store);

// The protocol members.
EFI_STATUS EFIAPI InstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL* This, const void* AcpiTableBuffer,
                                   UINTN AcpiTableBufferSize, UINTN* TableKey);
EFI_STATUS EFIAPI UninstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey);

// Internal operations (exposed for the SDT side and the tests).
// Copies the patched working copy into ACPI memory, keys it, links or lists it.
// Returns: EFI_SUCCESS; EFI_OUT_OF_RESOURCES (no entry, no pages, or no pages to grow the root
// tables: then nothing is stored, though the key stays drawn); EFI_ACCESS_DENIED (a second FADT,
// FACS or DSDT; *tableKey holds the drawn key).
EFI_STATUS StoreTable(AcpiTableStore* store, EFI_ACPI_SDT_HEADER* workingCopy, UINTN* tableKey);
// Returns: EFI_SUCCESS or EFI_ABORTED (a configuration-table install failed).
EFI_STATUS PublishRootTables(AcpiTableStore* store);
// Returns: EFI_SUCCESS or EFI_OUT_OF_RESOURCES with nothing changed.
EFI_STATUS GrowRootTables(AcpiTableStore* store);
// Removes `table` from `rsdt` (and `xsdt` when given), closing the gap.
// Returns: EFI_SUCCESS or EFI_INVALID_PARAMETER (not listed; nothing changes).
EFI_STATUS RemoveRootEntry(EFI_ACPI_SDT_HEADER* rsdt, EFI_ACPI_SDT_HEADER* xsdt, UINTN* entryCount,
                           const EFI_ACPI_SDT_HEADER* table);
EFI_STATUS DropTable(AcpiTableStore* store, StoredTable* entry);
void ChecksumRootTables(AcpiTableStore* store);
// Unlinks a notifier entry (the caller frees it), moving on any walk that would visit it next.
void UnlinkNotifier(AcpiTableStore* store, TableNotifier* notifier);
// Sets byte 9 of a table so that its Length bytes add up to 0.
void ChecksumAcpiTable(EFI_ACPI_SDT_HEADER* table);
