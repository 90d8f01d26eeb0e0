// AcpiTableDriver: the table store and the publication of the root structures.
#include "acpitable/AcpiTable.h"

#include "acpitable/AcpiTableStore.h"
#include "acpitable/OemIdentity.h"
#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"

// Keeps a copy of each installed ACPI table below 4 GiB and maintains the two RSDPs, two RSDTs and
// the XSDT that lead to those copies. AcpiTableStoreStart has to run first: it builds the empty
// roots, fills gAcpiState and installs the protocols. An install goes from a private working copy
// through StoreTable, which links or lists the table, to PublishRootTables and then to the
// notifiers; an uninstall goes through DropTable to PublishRootTables. A change to a summed byte
// needs a new checksum, and the sizes in gAcpiState have to match the current root buffer.
constinit AcpiDriverState gAcpiState = {};

namespace {

UINT32 SignatureOf(const void* table) { return AcpiRead32(table, ACPI_HEADER_SIGNATURE_OFFSET); }
UINT32 LengthOf(const void* table) { return AcpiRead32(table, ACPI_HEADER_LENGTH_OFFSET); }

// With AllocateMaxAddress, *address is the highest address allowed on entry and the allocated base
// on return. The limit keeps the pages within reach of 32-bit RSDT entries.
EFI_STATUS AllocateAcpiPages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* address) {
  *address = ACPI_MEMORY_MAX_ADDRESS;
  return gFrame.BootServices->AllocatePages(AllocateMaxAddress, type, pages, address);
}
void FreeAcpiPages(EFI_PHYSICAL_ADDRESS address, UINTN pages) { gFrame.BootServices->FreePages(address, pages); }

// Two RSDTs of 36 + 4n bytes and one XSDT of 36 + 8n bytes: for 220 entries 916 + 916 + 1796 =
// 3628. A change of layout in PlaceRootTables has to change this sum too.
UINTN RootBufferBytes(UINTN capacity) { return 16 * capacity + 108; }
UINTN RsdtBytes(UINTN capacity) { return ACPI_HEADER_SIZE + ACPI_RSDT_ENTRY_SIZE * capacity; }
UINTN XsdtBytes(UINTN capacity) { return ACPI_HEADER_SIZE + ACPI_XSDT_ENTRY_SIZE * capacity; }

// Places Rsdt10, Rsdt20 and the XSDT back to back in a root table buffer.
void PlaceRootTables(AcpiTableStore* store, UINT8* buffer, UINTN capacity) {
  store->Rsdt10 = reinterpret_cast<EFI_ACPI_SDT_HEADER*>(buffer);
  // The offsets depend on the capacity: for 220 entries Rsdt20 starts at byte 916 and the XSDT at
  // 1832. GrowRootTables therefore copies table by table, not the buffer as one block.
  store->Rsdt20 = reinterpret_cast<EFI_ACPI_SDT_HEADER*>(buffer + RsdtBytes(capacity));
  store->Xsdt = reinterpret_cast<EFI_ACPI_SDT_HEADER*>(buffer + 2 * RsdtBytes(capacity));
}

void SetRsdtEntry(EFI_ACPI_SDT_HEADER* rsdt, UINTN index, UINT32 value) {
  AcpiWrite32(rsdt, ACPI_HEADER_SIZE + ACPI_RSDT_ENTRY_SIZE * index, value);
}
// XSDT entries are not 8-byte aligned: written bytewise.
void SetXsdtEntry(EFI_ACPI_SDT_HEADER* xsdt, UINTN index, UINT64 value) {
  AcpiWrite64(xsdt, ACPI_HEADER_SIZE + ACPI_XSDT_ENTRY_SIZE * index, value);
}
UINT32 RsdtEntry(const EFI_ACPI_SDT_HEADER* rsdt, UINTN index) {
  return AcpiRead32(rsdt, ACPI_HEADER_SIZE + ACPI_RSDT_ENTRY_SIZE * index);
}
UINT64 XsdtEntry(const EFI_ACPI_SDT_HEADER* xsdt, UINTN index) {
  return AcpiRead64(xsdt, ACPI_HEADER_SIZE + ACPI_XSDT_ENTRY_SIZE * index);
}

UINT64 Address(const void* p) { return reinterpret_cast<UINT64>(p); }
// Loses nothing for pages from AllocateAcpiPages, which lie below 4 GiB; a null pointer gives 0,
// the value of an empty slot.
UINT32 Low32(const void* p) { return static_cast<UINT32>(Address(p)); }

// The PCD protocol, located on first use and then kept (null when the platform has none).
PCD_PROTOCOL* Pcd() {
  if (!gAcpiState.PcdLocated) {
    void* pcd = nullptr;
    // A failed lookup is remembered as well: the null result stays until AcpiTableEntry resets
    // gAcpiState.
    if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &pcd))) pcd = nullptr;
    gAcpiState.Pcd = static_cast<PCD_PROTOCOL*>(pcd);
    gAcpiState.PcdLocated = TRUE;
  }
  return gAcpiState.Pcd;
}

// The board identity of the root structures. Without a PCD protocol (or a pointer token) the
// fields stay zero: the platform build states no identity then.
void PcdOemId(CHAR8 oemId[6]) {
  ZeroMem(oemId, 6);
  if (PCD_PROTOCOL* pcd = Pcd()) {
    if (const void* p = pcd->GetPtr(PCD_ACPI_DEFAULT_OEM_ID)) CopyMem(oemId, p, 6);
  }
}
UINT64 PcdOemTableId() { return Pcd() ? Pcd()->Get64(PCD_ACPI_DEFAULT_OEM_TABLE_ID) : 0; }
UINT32 PcdOemRevision() { return Pcd() ? Pcd()->Get32(PCD_ACPI_DEFAULT_OEM_REVISION) : 0; }
UINT32 PcdCreatorId() { return Pcd() ? Pcd()->Get32(PCD_ACPI_DEFAULT_CREATOR_ID) : 0; }

// Leaves Checksum alone, so ChecksumRootTables has to run once the headers and RSDPs are filled
// in.
void InitRootHeader(EFI_ACPI_SDT_HEADER* header, UINT32 signature, UINT32 length) {
  header->Signature = signature;
  header->Length = length;
  header->Revision = 1;
  PcdOemId(header->OemId);
  const UINT64 tableId = PcdOemTableId();
  CopyMem(header->OemTableId, &tableId, 8);
  header->OemRevision = PcdOemRevision();
  header->CreatorId = PcdCreatorId();
  header->CreatorRevision = ROOT_TABLE_CREATOR_REVISION;
}

void InitRsdp(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER* rsdp, UINT8 revision) {
  CopyMem(rsdp->Signature, ACPI_RSDP_SIGNATURE, sizeof rsdp->Signature);
  PcdOemId(rsdp->OemId);
  rsdp->Revision = revision;
}

// Link rules: the FACS address goes into FIRMWARE_CTRL alone below 4 GiB, into X_FIRMWARE_CTRL
// alone above; the DSDT address goes into both DSDT and X_DSDT below 4 GiB, X_DSDT alone above.
// A FADT shorter than 148 bytes still gets its X_ fields written: they lie inside its page.
void LinkFacs(EFI_ACPI_SDT_HEADER* fadt, UINT64 facs) {
  // An address of 0 (no FACS stored yet) counts as low and clears both fields. 0x7F000000 goes
  // into the 32-bit field alone, 0x120000000 into the 64-bit field alone.
  const bool low = facs <= ACPI_MEMORY_MAX_ADDRESS;
  AcpiWrite32(fadt, FADT_FIRMWARE_CTRL_OFFSET, low ? static_cast<UINT32>(facs) : 0);
  AcpiWrite64(fadt, FADT_X_FIRMWARE_CTRL_OFFSET, low ? 0 : facs);
}
void LinkDsdt(EFI_ACPI_SDT_HEADER* fadt, UINT64 dsdt) {
  const bool low = dsdt <= ACPI_MEMORY_MAX_ADDRESS;
  AcpiWrite32(fadt, FADT_DSDT_OFFSET, low ? static_cast<UINT32>(dsdt) : 0);
  AcpiWrite64(fadt, FADT_X_DSDT_OFFSET, dsdt);
}

// The creator fields keep the values from InitRootHeader. The copied bytes make the checksums of
// all five root structures stale until ChecksumRootTables runs at the end of StoreTable.
void CopyFadtIdentity(AcpiTableStore* store, const EFI_ACPI_SDT_HEADER* fadt) {
  CopyMem(store->Rsdp10->OemId, fadt->OemId, 6);
  CopyMem(store->Rsdp20->OemId, fadt->OemId, 6);
  EFI_ACPI_SDT_HEADER* roots[] = {store->Rsdt10, store->Rsdt20, store->Xsdt};
  for (EFI_ACPI_SDT_HEADER* root : roots) {
    CopyMem(root->OemId, fadt->OemId, 6);
    CopyMem(root->OemTableId, fadt->OemTableId, 8);
    root->OemRevision = fadt->OemRevision;
  }
}

// The FADT has the fixed entry 0, and the FACS and DSDT are reached through the FADT, so none of
// the three takes an appended entry.
bool IsRootMember(UINT32 signature) {
  return signature != ACPI_SIG_FADT && signature != ACPI_SIG_FACS && signature != ACPI_SIG_DSDT;
}

// The pages go first because their address and count are read from the pool entry. The entry must
// not be on the Tables list at this point.
void FreeStoredTable(StoredTable* entry) {
  FreeAcpiPages(entry->PageBase, entry->PageCount);
  PoolFree(entry);
}

}  // namespace

// The old checksum is part of the sum, so it is cleared first. If the other bytes add up to 0x34
// modulo 256, the byte becomes 0xCC. Not for the FACS, which has no checksum field.
void ChecksumAcpiTable(EFI_ACPI_SDT_HEADER* table) {
  table->Checksum = 0;
  table->Checksum = static_cast<UINT8>(0 - AcpiByteSum(table, table->Length));
}

void ChecksumRootTables(AcpiTableStore* store) {
  store->Rsdp10->Checksum = 0;
  store->Rsdp10->Checksum = static_cast<UINT8>(0 - AcpiByteSum(store->Rsdp10, ACPI_RSDP_REV0_SIZE));
  store->Rsdp20->Checksum = 0;
  store->Rsdp20->Checksum = static_cast<UINT8>(0 - AcpiByteSum(store->Rsdp20, ACPI_RSDP_REV0_SIZE));
  store->Rsdp20->ExtendedChecksum = 0;
  // The extended sum covers all 36 bytes, the first checksum included, so it has to be computed
  // last.
  store->Rsdp20->ExtendedChecksum = static_cast<UINT8>(0 - AcpiByteSum(store->Rsdp20, ACPI_RSDP_REV2_SIZE));
  ChecksumAcpiTable(store->Rsdt10);
  ChecksumAcpiTable(store->Rsdt20);
  ChecksumAcpiTable(store->Xsdt);
}

EFI_STATUS AcpiTableStoreStart() {
  auto* store = static_cast<AcpiTableStore*>(PoolAllocateZeroed(sizeof(AcpiTableStore)));
  if (store == nullptr) return EFI_OUT_OF_RESOURCES;
  store->Signature = ACPI_TABLE_STORE_SIGNATURE;
  ListInit(&store->Tables);
  ListInit(&store->Notifiers);
  store->NextKey = 1;
  store->TableProtocol.InstallAcpiTable = InstallAcpiTable;
  store->TableProtocol.UninstallAcpiTable = UninstallAcpiTable;
  InitSdtProtocol(store);
  store->SdtProtocol.AcpiVersion = ACPI_STORED_VERSIONS;

  // Both RSDPs share one page: the 20-byte revision 0 structure at its start, the 36-byte revision
  // 2 structure right behind it.
  EFI_PHYSICAL_ADDRESS rsdpPage = 0;
  if (EFI_ERROR(AllocateAcpiPages(EfiACPIReclaimMemory, 1, &rsdpPage))) {
    PoolFree(store);
    return EFI_LOAD_ERROR;
  }
  ZeroMem(reinterpret_cast<void*>(rsdpPage), ACPI_RSDP_REV0_SIZE + ACPI_RSDP_REV2_SIZE);

  const UINTN capacity = ROOT_TABLE_START_CAPACITY;
  // The added page covers the remainder of the division: 3628 / 4096 + 1 gives 1.
  const UINTN rootPages = RootBufferBytes(capacity) / EFI_PAGE_SIZE + 1;
  EFI_PHYSICAL_ADDRESS rootBuffer = 0;
  if (EFI_ERROR(AllocateAcpiPages(EfiACPIReclaimMemory, rootPages, &rootBuffer))) {
    FreeAcpiPages(rsdpPage, 1);
    PoolFree(store);
    return EFI_LOAD_ERROR;
  }
  ZeroMem(reinterpret_cast<void*>(rootBuffer), RootBufferBytes(capacity));
  gAcpiState.RootTableCapacity = capacity;
  gAcpiState.RootTablePages = rootPages;
  PlaceRootTables(store, reinterpret_cast<UINT8*>(rootBuffer), capacity);

  store->Rsdp10 = reinterpret_cast<EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER*>(rsdpPage);
  store->Rsdp20 = reinterpret_cast<EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER*>(rsdpPage + ACPI_RSDP_REV0_SIZE);
  InitRsdp(store->Rsdp10, 0);
  store->Rsdp10->RsdtAddress = Low32(store->Rsdt10);
  InitRsdp(store->Rsdp20, 2);
  store->Rsdp20->Length = ACPI_RSDP_REV2_SIZE;
  store->Rsdp20->RsdtAddress = Low32(store->Rsdt20);
  store->Rsdp20->XsdtAddress = Address(store->Xsdt);

  // Entry 0 of each root table is the FADT's slot, counted from the start.
  InitRootHeader(store->Rsdt10, ACPI_SIG_RSDT, ACPI_HEADER_SIZE + ACPI_RSDT_ENTRY_SIZE);
  InitRootHeader(store->Rsdt20, ACPI_SIG_RSDT, ACPI_HEADER_SIZE + ACPI_RSDT_ENTRY_SIZE);
  InitRootHeader(store->Xsdt, ACPI_SIG_XSDT, ACPI_HEADER_SIZE + ACPI_XSDT_ENTRY_SIZE);
  // A table listed before any FADT arrives thus gets entry 1, and entry 0 stays 0 until then.
  store->EntryCount10 = 1;
  store->EntryCount20 = 1;
  ChecksumRootTables(store);

  // Set before the protocols appear: installing them can run notification callbacks at once, and
  // the SDT functions find the store through this pointer.
  gAcpiState.Store = store;
  EFI_HANDLE handle = nullptr;
  return gFrame.BootServices->InstallMultipleProtocolInterfaces(&handle, &EFI_ACPI_TABLE_PROTOCOL_GUID,
                                                                &store->TableProtocol, &EFI_ACPI_SDT_PROTOCOL_GUID,
                                                                &store->SdtProtocol, nullptr);
}

// State from an earlier start, such as the cached PCD pointer, must not carry over, so it is reset
// before the store is built. Both arguments are ignored; gFrame has to be ready before the call.
EFI_STATUS AcpiTableEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  gAcpiState = AcpiDriverState{};
  ResetOemIdentity();
  return AcpiTableStoreStart();
}

// Moves the three root tables into a larger buffer and points the RSDPs at it. The RSDP checksums
// are stale afterwards; StoreTable redoes them once the new entry is written.
EFI_STATUS GrowRootTables(AcpiTableStore* store) {
  const UINTN oldCapacity = gAcpiState.RootTableCapacity;
  const UINTN capacity = oldCapacity + ROOT_TABLE_GROWTH;
  UINTN pages = RootBufferBytes(capacity) / EFI_PAGE_SIZE + 1;
  // 440 entries need 7148 bytes, or 2 pages, and get 100. The table offsets follow the capacity,
  // not the page count, so the limit is still 440 entries.
  if (pages < ROOT_TABLE_MIN_GROWN_PAGES) pages = ROOT_TABLE_MIN_GROWN_PAGES;
  EFI_PHYSICAL_ADDRESS buffer = 0;
  if (EFI_ERROR(AllocateAcpiPages(EfiACPIReclaimMemory, pages, &buffer))) return EFI_OUT_OF_RESOURCES;
  ZeroMem(reinterpret_cast<void*>(buffer), pages * EFI_PAGE_SIZE);

  // PlaceRootTables overwrites the store's pointers, so the old ones are saved for the copies and
  // the free below.
  EFI_ACPI_SDT_HEADER* oldRsdt10 = store->Rsdt10;
  EFI_ACPI_SDT_HEADER* oldRsdt20 = store->Rsdt20;
  EFI_ACPI_SDT_HEADER* oldXsdt = store->Xsdt;
  PlaceRootTables(store, reinterpret_cast<UINT8*>(buffer), capacity);
  store->Rsdp10->RsdtAddress = Low32(store->Rsdt10);
  store->Rsdp20->RsdtAddress = Low32(store->Rsdt20);
  store->Rsdp20->XsdtAddress = Address(store->Xsdt);
  CopyMem(store->Rsdt10, oldRsdt10, RsdtBytes(oldCapacity));
  CopyMem(store->Rsdt20, oldRsdt20, RsdtBytes(oldCapacity));
  CopyMem(store->Xsdt, oldXsdt, XsdtBytes(oldCapacity));

  // Rsdt10 lies at the start of the buffer, so its address is the one to free. RootTablePages
  // still holds the old buffer's page count here and may change only afterwards.
  FreeAcpiPages(Address(oldRsdt10), gAcpiState.RootTablePages);
  gAcpiState.RootTablePages = pages;
  gAcpiState.RootTableCapacity = capacity;
  return EFI_SUCCESS;
}

// A refusal or a failed growth is found before the entry joins the list, so FreeStoredTable alone
// undoes the work.
EFI_STATUS StoreTable(AcpiTableStore* store, EFI_ACPI_SDT_HEADER* workingCopy, UINTN* tableKey) {
  // The hooks may patch the table, so its length and signature are read only after them. They work
  // on the private copy, not on the installer's buffer.
  for (const TablePatchHook* hook = TablePatchHooks; *hook != nullptr; ++hook) (void)(*hook)(workingCopy);

  auto* entry = static_cast<StoredTable*>(PoolAllocateZeroed(sizeof(StoredTable)));
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINT32 length = LengthOf(workingCopy);
  const UINT32 signature = SignatureOf(workingCopy);
  entry->PageCount = EFI_SIZE_TO_PAGES(length);
  const bool nvs = signature == ACPI_SIG_FACS || signature == ACPI_SIG_UEFI;
  // An operating system may reuse reclaim memory once it has read the tables but has to preserve
  // NVS memory, and the FACS stays in use at run time.
  if (EFI_ERROR(AllocateAcpiPages(nvs ? EfiACPIMemoryNVS : EfiACPIReclaimMemory, entry->PageCount,
                                  &entry->PageBase))) {
    PoolFree(entry);
    return EFI_OUT_OF_RESOURCES;
  }
  entry->Signature = STORED_TABLE_SIGNATURE;
  ListInit(&entry->Link);
  entry->Table = reinterpret_cast<EFI_ACPI_SDT_HEADER*>(entry->PageBase);
  // The rest of the last page is zero, so fields written past a short table's Length read as set.
  ZeroMem(entry->Table, entry->PageCount * EFI_PAGE_SIZE);
  CopyMem(entry->Table, workingCopy, length);

  // NextKey starts at 1, which leaves 0 free to mean that no key is held.
  entry->Key = store->NextKey++;
  *tableKey = entry->Key;
  entry->Versions = ACPI_STORED_VERSIONS;

  EFI_ACPI_SDT_HEADER* table = entry->Table;
  const UINT64 address = Address(table);
  bool refused = false;
  switch (signature) {
    case ACPI_SIG_FADT:
      if (store->Fadt10 != nullptr) {
        refused = true;
        break;
      }
      store->Fadt10 = store->Fadt20 = table;
      // FADT, FACS and DSDT may arrive in any order: those already stored are linked here, and a
      // later one links itself in its own case. A missing one puts 0 over the link the supplied
      // FADT carried.
      LinkFacs(table, store->Facs10);
      LinkDsdt(table, store->Dsdt10);
      CopyFadtIdentity(store, table);
      // Has to follow both links and any hook, since they change summed bytes.
      ChecksumAcpiTable(table);
      break;
    case ACPI_SIG_FACS:
      if (store->Facs10 != 0) {
        refused = true;
        break;
      }
      store->Facs10 = store->Facs20 = address;
      if (store->Fadt10 != nullptr) {
        LinkFacs(store->Fadt10, address);
        // Only the FADT is summed again, because its link changed; the FACS has no field for a
        // checksum.
        ChecksumAcpiTable(store->Fadt10);
      }
      break;
    case ACPI_SIG_DSDT:
      if (store->Dsdt10 != 0) {
        refused = true;
        break;
      }
      store->Dsdt10 = store->Dsdt20 = address;
      if (store->Fadt10 != nullptr) {
        LinkDsdt(store->Fadt10, address);
        ChecksumAcpiTable(store->Fadt10);
      }
      ChecksumAcpiTable(table);
      break;
    default:
      ChecksumAcpiTable(table);
      break;
  }
  if (refused) {
    FreeStoredTable(entry);
    return EFI_ACCESS_DENIED;  // the drawn key stays used; *tableKey holds it
  }

  if (IsRootMember(signature)) {
    // Room is made before anything is written, so a failed growth leaves the store as it was
    // (apart from the drawn key): the table is then not stored at all, never stored but unlisted.
    const UINTN capacity = gAcpiState.RootTableCapacity;
    // The FADT slot counts too, so with a capacity of 220 the 220th listed table triggers the
    // growth.
    if (store->EntryCount10 >= capacity || store->EntryCount20 >= capacity) {
      if (EFI_ERROR(GrowRootTables(store))) {
        FreeStoredTable(entry);
        *tableKey = 0;
        return EFI_OUT_OF_RESOURCES;
      }
    }
    ListInsertTail(&store->Tables, &entry->Link);
    // The count is the index of the free slot. With only the FADT slot counted, the first table
    // goes to byte 40 of each RSDT and byte 44 of the XSDT, and the Lengths grow from 40 to 44 and
    // from 44 to 52.
    SetRsdtEntry(store->Rsdt10, store->EntryCount10, static_cast<UINT32>(address));
    store->Rsdt10->Length += ACPI_RSDT_ENTRY_SIZE;
    store->EntryCount10++;
    SetRsdtEntry(store->Rsdt20, store->EntryCount20, static_cast<UINT32>(address));
    store->Rsdt20->Length += ACPI_RSDT_ENTRY_SIZE;
    // The XSDT shares EntryCount20 with Rsdt20, so both entries are written before the count moves
    // on.
    SetXsdtEntry(store->Xsdt, store->EntryCount20, address);
    store->Xsdt->Length += ACPI_XSDT_ENTRY_SIZE;
    store->EntryCount20++;
  } else {
    ListInsertTail(&store->Tables, &entry->Link);
  }
  ChecksumRootTables(store);
  return EFI_SUCCESS;
}

// Entry 0 is rewritten on each publication, so StoreTable and DropTable only set or clear the Fadt
// pointers. Without a FADT it becomes 0 in all three tables.
EFI_STATUS PublishRootTables(AcpiTableStore* store) {
  SetRsdtEntry(store->Rsdt10, 0, Low32(store->Fadt10));
  SetRsdtEntry(store->Rsdt20, 0, Low32(store->Fadt20));
  SetXsdtEntry(store->Xsdt, 0, Address(store->Fadt20));
  ChecksumRootTables(store);

  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  // Event callbacks at TPL_NOTIFY and below wait until RestoreTPL, so none of them runs between
  // the two configuration-table updates.
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  if (EFI_ERROR(bs->InstallConfigurationTable(&EFI_ACPI_10_TABLE_GUID, store->Rsdp10))) {
    status = EFI_ABORTED;
  } else if (EFI_ERROR(bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, store->Rsdp20))) {
    status = EFI_ABORTED;
  }
  bs->RestoreTPL(old);
  return status;
}

EFI_STATUS EFIAPI InstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL* This, const void* AcpiTableBuffer,
                                   UINTN AcpiTableBufferSize, UINTN* TableKey) {
  // A buffer that cannot hold the header, or a Length below it, is refused before any read past
  // the buffer and before the OEM stamp writes bytes 10 to 27.
  if (This == nullptr || AcpiTableBuffer == nullptr || TableKey == nullptr ||
      AcpiTableBufferSize < ACPI_HEADER_SIZE || LengthOf(AcpiTableBuffer) != AcpiTableBufferSize) {
    return EFI_INVALID_PARAMETER;
  }
  AcpiTableStore* store = StoreFromTableProtocol(This);
  *TableKey = 0;
  void* workingCopy = PoolAllocateCopy(AcpiTableBufferSize, AcpiTableBuffer);
  if (workingCopy == nullptr) return EFI_OUT_OF_RESOURCES;

  const EFI_STATUS stored = StoreTable(store, static_cast<EFI_ACPI_SDT_HEADER*>(workingCopy), TableKey);
  const EFI_STATUS published = EFI_ERROR(stored) ? stored : PublishRootTables(store);
  // StoreTable has its own copy in ACPI pages, so this one is no longer needed, whether the steps
  // above succeeded or failed.
  PoolFree(workingCopy);
  if (EFI_ERROR(stored)) return stored;
  if (EFI_ERROR(published)) return published;

  // The stored table is the list's tail (every successful store appends it). Its address and
  // key are taken now: a notifier may uninstall it, and later notifiers still get both.
  const StoredTable* entry = StoredTableFromLink(store->Tables.Back);
  EFI_ACPI_SDT_HEADER* const table = entry->Table;
  const UINTN key = entry->Key;
  // The walk lives on the stack and is linked into store->Walks so that UnlinkNotifier can correct
  // it. A notifier that installs a table starts an inner walk, which ends before that notifier
  // returns, so the walks nest.
  NotifierWalk walk{store->Notifiers.Forward, store->Walks};
  store->Walks = &walk;
  while (walk.Next != &store->Notifiers) {
    ListLink* link = walk.Next;
    // Moved on before the call, since the notifier may unregister itself and its entry may then be
    // freed.
    walk.Next = link->Forward;
    TableNotifierFromLink(link)->Function(table, ACPI_STORED_VERSIONS, key);
  }
  // Has to happen before the return, because the walk record ends with this stack frame.
  store->Walks = walk.Outer;
  return EFI_SUCCESS;
}

// With notifiers A, B, C and A running, Next is B; if A unregisters B, Next moves to C. Removing
// the last entry moves Next to the list head, which ends the walk. ListRemove resets the entry's
// own Forward, so the walks are corrected first.
void UnlinkNotifier(AcpiTableStore* store, TableNotifier* notifier) {
  for (NotifierWalk* walk = store->Walks; walk != nullptr; walk = walk->Outer) {
    if (walk->Next == &notifier->Link) walk->Next = notifier->Link.Forward;
  }
  ListRemove(&notifier->Link);
}

// Rsdt20 and the XSDT are handled in one call because they share indexes and a count; Rsdt10 is
// passed without an XSDT.
EFI_STATUS RemoveRootEntry(EFI_ACPI_SDT_HEADER* rsdt, EFI_ACPI_SDT_HEADER* xsdt, UINTN* entryCount,
                           const EFI_ACPI_SDT_HEADER* table) {
  const UINTN count = *entryCount;
  UINTN i = 0;
  for (; i < count; ++i) {
    if (RsdtEntry(rsdt, i) == Low32(table) && (xsdt == nullptr || XsdtEntry(xsdt, i) == Address(table))) break;
  }
  if (i == count) return EFI_INVALID_PARAMETER;
  // With entries F, A, B, C and A removed, B and C move to 1 and 2, entry 3 is cleared and the
  // count becomes 3. Install order is kept.
  for (UINTN j = i; j + 1 < count; ++j) {
    SetRsdtEntry(rsdt, j, RsdtEntry(rsdt, j + 1));
    if (xsdt != nullptr) SetXsdtEntry(xsdt, j, XsdtEntry(xsdt, j + 1));
  }
  SetRsdtEntry(rsdt, count - 1, 0);
  rsdt->Length -= ACPI_RSDT_ENTRY_SIZE;
  ChecksumAcpiTable(rsdt);
  if (xsdt != nullptr) {
    SetXsdtEntry(xsdt, count - 1, 0);
    xsdt->Length -= ACPI_XSDT_ENTRY_SIZE;
    ChecksumAcpiTable(xsdt);
  }
  *entryCount = count - 1;
  return EFI_SUCCESS;
}

// Takes the table out of the roots and clears what points to it, but leaves entry 0 to
// PublishRootTables, which has to run next.
EFI_STATUS DropTable(AcpiTableStore* store, StoredTable* entry) {
  const UINT32 signature = SignatureOf(entry->Table);
  const bool rootMember = IsRootMember(signature);
  if ((entry->Versions & EFI_ACPI_TABLE_VERSION_1_0B) != 0) {
    entry->Versions &= ~EFI_ACPI_TABLE_VERSION_1_0B;
    if (rootMember) (void)RemoveRootEntry(store->Rsdt10, nullptr, &store->EntryCount10, entry->Table);
  }
  if ((entry->Versions & ACPI_VERSIONS_20_AND_LATER) != 0) {
    // Versions starts as 0x3E; without the 1.0B bit it is 0x3C, and this clears the rest, so the
    // free at the end is reached.
    entry->Versions &= ~ACPI_VERSIONS_20_AND_LATER;
    if (rootMember) (void)RemoveRootEntry(store->Rsdt20, store->Xsdt, &store->EntryCount20, entry->Table);
  }
  switch (signature) {
    case ACPI_SIG_FADT:
      // With the pointers cleared, StoreTable accepts a new FADT.
      store->Fadt10 = store->Fadt20 = nullptr;
      break;
    case ACPI_SIG_FACS:
      store->Facs10 = store->Facs20 = 0;
      if (store->Fadt10 != nullptr) {
        // The FACS pages are freed below, so the FADT must stop pointing at them.
        AcpiWrite32(store->Fadt10, FADT_FIRMWARE_CTRL_OFFSET, 0);
        AcpiWrite64(store->Fadt10, FADT_X_FIRMWARE_CTRL_OFFSET, 0);
        ChecksumAcpiTable(store->Fadt10);
      }
      break;
    case ACPI_SIG_DSDT:
      store->Dsdt10 = store->Dsdt20 = 0;
      if (store->Fadt10 != nullptr) {
        AcpiWrite32(store->Fadt10, FADT_DSDT_OFFSET, 0);
        AcpiWrite64(store->Fadt10, FADT_X_DSDT_OFFSET, 0);
        ChecksumAcpiTable(store->Fadt10);
      }
      break;
    default:
      break;
  }
  if (entry->Versions == 0) {
    // Unlinked first, because the link lies inside the entry being freed.
    ListRemove(&entry->Link);
    FreeStoredTable(entry);
  }
  return EFI_SUCCESS;
}

// The entry is freed in DropTable and must not be used after it. Publishing again clears entry 0
// if the FADT was the table removed.
EFI_STATUS EFIAPI UninstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  AcpiTableStore* store = StoreFromTableProtocol(This);
  StoredTable* found = nullptr;
  for (ListLink* link = store->Tables.Forward; link != &store->Tables; link = link->Forward) {
    StoredTable* entry = StoredTableFromLink(link);
    if (entry->Key == TableKey) {
      found = entry;
      break;
    }
  }
  if (found == nullptr) return EFI_NOT_FOUND;
  if (EFI_ERROR(DropTable(store, found))) return EFI_NOT_FOUND;
  if (EFI_ERROR(PublishRootTables(store))) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}
