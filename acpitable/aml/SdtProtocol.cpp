// EFI_ACPI_SDT_PROTOCOL over the table store: the list of stored tables, install notifiers, and
// the AML handle functions of Aml.h on the stored copies.
#include "acpitable/AcpiTableStore.h"
#include "acpitable/aml/Aml.h"
#include "support/frame/Frame.h"

namespace {

constexpr UINT32 FACS_SIGNATURE = Signature32('F', 'A', 'C', 'S');
constexpr UINTN PAGE_SIZE = 4096;

// The stored table whose pages contain p, or null.
StoredTable* TableContaining(const void* p) {
  AcpiTableStore* store = gAcpiState.Store;
  if (!store) return nullptr;
  const UINT64 address = reinterpret_cast<UINTN>(p);
  // The list is circular with store->Tables as its head, so an empty list ends the loop at once.
  for (ListLink* link = store->Tables.Forward; link != &store->Tables; link = link->Forward) {
    StoredTable* entry = StoredTableFromLink(link);
    // The first test keeps the unsigned subtraction from wrapping. With PageBase 0x1000 and one
    // page, 0x1FFF is inside and 0x2000 is not.
    if (address >= entry->PageBase && address - entry->PageBase < entry->PageCount * PAGE_SIZE) return entry;
  }
  return nullptr;
}

// Narrows the statuses of the AML functions to three for callers of the protocol: success and
// EFI_OUT_OF_RESOURCES pass, and anything else becomes EFI_INVALID_PARAMETER.
EFI_STATUS Refused(EFI_STATUS status) {
  return status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES ? status : EFI_INVALID_PARAMETER;
}

// Index is a position in the list, not a key, so uninstalling a table moves the later ones down by
// one. Table receives the stored table itself, not a copy, and the outputs are written only on
// success.
EFI_STATUS EFIAPI SdtGetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                                  UINTN* TableKey) {
  AcpiTableStore* store = gAcpiState.Store;
  if (!Table || !Version || !TableKey || !store) return EFI_INVALID_PARAMETER;
  UINTN i = 0;
  for (ListLink* link = store->Tables.Forward; link != &store->Tables; link = link->Forward, ++i) {
    if (i != Index) continue;
    StoredTable* entry = StoredTableFromLink(link);
    *Table = entry->Table;
    *Version = entry->Versions;
    *TableKey = entry->Key;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SdtRegisterNotify(BOOLEAN Register, EFI_ACPI_NOTIFICATION_FN Notification) {
  AcpiTableStore* store = gAcpiState.Store;
  if (!Notification || !store) return EFI_INVALID_PARAMETER;
  // Registering does not look for duplicates: a function registered twice has two entries, is
  // called twice, and needs two unregistrations, each of which removes the first match.
  if (Register) {
    auto* notifier = static_cast<TableNotifier*>(PoolAllocateZeroed(sizeof(TableNotifier)));
    if (!notifier) return EFI_OUT_OF_RESOURCES;
    notifier->Signature = TABLE_NOTIFIER_SIGNATURE;
    notifier->Function = Notification;
    ListInsertTail(&store->Notifiers, &notifier->Link);
    return EFI_SUCCESS;
  }
  for (ListLink* link = store->Notifiers.Forward; link != &store->Notifiers; link = link->Forward) {
    TableNotifier* notifier = TableNotifierFromLink(link);
    if (notifier->Function != Notification) continue;
    // A notifier may unregister another while the store is walking this list, and that walk must
    // then go on past the removed entry. Unlinking has to come before PoolFree, or the list would
    // lead into freed memory.
    UnlinkNotifier(store, notifier);
    notifier->Signature = 0;
    PoolFree(notifier);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SdtOpen(void* Buffer, EFI_ACPI_HANDLE* Handle) {
  if (!Buffer || !Handle) return EFI_INVALID_PARAMETER;
  StoredTable* entry = TableContaining(Buffer);
  if (!entry) return EFI_INVALID_PARAMETER;
  // The pages go on past the table's Length; an object there lies outside the table.
  UINTN offset = reinterpret_cast<UINTN>(Buffer) - reinterpret_cast<UINTN>(entry->Table);
  // An address in the pages but below the table makes the subtraction wrap to a huge offset, which
  // is refused here too.
  if (offset >= entry->Table->Length) return EFI_INVALID_PARAMETER;
  AmlHandle* handle;
  // The object may use only what is left of the table: with Length 42 and Buffer at offset 36,
  // that is 6 bytes.
  EFI_STATUS status = OpenObjectAt(static_cast<UINT8*>(Buffer), entry->Table->Length - offset, &handle);
  if (status != EFI_SUCCESS) return Refused(status);
  *Handle = handle;
  return EFI_SUCCESS;
}

// Finds the table by key, not by position, and opens its body. An unknown key gives EFI_NOT_FOUND,
// while a failed open goes through Refused.
EFI_STATUS EFIAPI SdtOpenSdt(UINTN TableKey, EFI_ACPI_HANDLE* Handle) {
  AcpiTableStore* store = gAcpiState.Store;
  if (!Handle || !store) return EFI_INVALID_PARAMETER;
  for (ListLink* link = store->Tables.Forward; link != &store->Tables; link = link->Forward) {
    StoredTable* entry = StoredTableFromLink(link);
    if (entry->Key != TableKey) continue;
    AmlHandle* handle;
    EFI_STATUS status = OpenTableBody(reinterpret_cast<UINT8*>(entry->Table), &handle);
    if (status != EFI_SUCCESS) return Refused(status);
    *Handle = handle;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Closing is where a patched table gets its checksum back, so after SdtSetOption the caller has to
// close the handle before relying on the sum. An unchanged handle leaves the table's checksum as
// it is, even a wrong one.
EFI_STATUS EFIAPI SdtClose(EFI_ACPI_HANDLE Handle) {
  AmlHandle* handle = AsAmlHandle(Handle);
  if (!IsAmlHandle(handle)) return EFI_INVALID_PARAMETER;
  if (handle->Changed) {
    StoredTable* entry = TableContaining(handle->Start);
    // Returning before FreeAmlHandle leaves the handle open and still owned by the caller.
    if (!entry) return EFI_INVALID_PARAMETER;
    // The FACS has no checksum: its byte 9 belongs to the hardware signature.
    if (entry->Table->Signature != FACS_SIGNATURE) ChecksumAcpiTable(entry->Table);
  }
  FreeAmlHandle(handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SdtGetChild(EFI_ACPI_HANDLE ParentHandle, EFI_ACPI_HANDLE* Handle) {
  if (!Handle) return EFI_INVALID_PARAMETER;
  // Handle is both input and output: it brings in the previous child, or null to ask for the
  // first, and comes back null after the last. The local copy keeps the caller's previous handle
  // in place when the call fails. That handle is not closed here; the caller does it.
  AmlHandle* child = AsAmlHandle(*Handle);
  EFI_STATUS status = AmlGetChild(AsAmlHandle(ParentHandle), &child);
  if (status != EFI_SUCCESS) return Refused(status);
  *Handle = child;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SdtGetOption(EFI_ACPI_HANDLE Handle, UINTN Index, EFI_ACPI_DATA_TYPE* DataType, const void** Data,
                               UINTN* DataSize) {
  // The status goes back as it is, without Refused; SdtSetOption does the same.
  return AmlGetOption(AsAmlHandle(Handle), Index, DataType, Data, DataSize);
}

EFI_STATUS EFIAPI SdtSetOption(EFI_ACPI_HANDLE Handle, UINTN Index, const void* Data, UINTN DataSize) {
  return AmlSetOption(AsAmlHandle(Handle), Index, Data, DataSize);
}

EFI_STATUS EFIAPI SdtFindPath(EFI_ACPI_HANDLE HandleIn, void* AcpiPath, EFI_ACPI_HANDLE* HandleOut) {
  if (!HandleOut) return EFI_INVALID_PARAMETER;
  // The result goes through a local, so HandleOut is left untouched on failure. The caller closes
  // the handle it gets.
  AmlHandle* found;
  EFI_STATUS status = AmlFindPath(AsAmlHandle(HandleIn), static_cast<const CHAR8*>(AcpiPath), &found);
  if (status != EFI_SUCCESS) return Refused(status);
  *HandleOut = found;
  return EFI_SUCCESS;
}

}  // namespace

// Fills in the protocol structure inside the store, so the store must outlive every user of the
// protocol. The functions that work on the table list take no store argument but read
// gAcpiState.Store, which has to be set before they can succeed.
void InitSdtProtocol(AcpiTableStore* store) {
  EFI_ACPI_SDT_PROTOCOL& p = store->SdtProtocol;
  p.AcpiVersion = ACPI_STORED_VERSIONS;
  p.GetAcpiTable = SdtGetAcpiTable;
  p.RegisterNotify = SdtRegisterNotify;
  p.Open = SdtOpen;
  p.OpenSdt = SdtOpenSdt;
  p.Close = SdtClose;
  p.GetChild = SdtGetChild;
  p.GetOption = SdtGetOption;
  p.SetOption = SdtSetOption;
  p.FindPath = SdtFindPath;
}
