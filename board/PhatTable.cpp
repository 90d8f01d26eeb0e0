// The platform health assessment table: one firmware version record (HOB and provider elements)
// and one health record per provider of each health information type, counted first and filled
// second, installed through the ACPI table protocol at Ready to Boot and on every refresh signal.
#include "board/BoardParts.h"
#include "board/Phat.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"
#include "support/uefi/AdapterInformation.h"
#include "support/uefi/Guids.h"

// Shared by the functions here and the other platform-health code. It carries the installed
// table's key and the ACPI protocol from one build to the next.
PhatState gPhat;

// Value-initialising alone would leave FirstPass FALSE, so it is set afterwards; the first
// error-record pass behaves differently from later ones.
void PhatStateReset() {
  gPhat = PhatState{};
  gPhat.FirstPass = TRUE;
}

namespace {

// Stores little-endian, byte by byte, because records are packed end to end: device data of odd
// length puts the next record at an odd address.
void Write16(UINT8* p, UINT16 v) {
  p[0] = static_cast<UINT8>(v);
  p[1] = static_cast<UINT8>(v >> 8);
}

UINT16 Read16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }

UINT32 Min32(UINT32 a, UINT32 b) { return a < b ? a : b; }
// Rounds down to a multiple of the 28-byte element: 60 bytes give 56, two elements.
UINT32 WholeElements(UINT32 bytes) { return bytes - bytes % PHAT_VERSION_ELEMENT_SIZE; }

// The version elements of every FirmwareVersionHob, whole elements only and never past the HOB.
// With `out`, at most `room` bytes are copied there. Returns the bytes counted (or copied).
UINT32 HobVersionElements(UINT8* out, UINT32 room) {
  UINT32 total = 0;
  for (const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&FirmwareVersionHob); hob != nullptr;
       hob = GetNextGuidHob(&FirmwareVersionHob, hob)) {
    ByteReader data(static_cast<const UINT8*>(GuidHobData(hob)), GuidHobDataSize(hob));
    UINT16 length = 0;
    // A length of 27 or less leaves no room for elements, and skipping it here also keeps both
    // subtractions below from wrapping.
    if (!data.PeekAt(2, &length) || length <= 27 || data.Size() <= 27) continue;
    // The smaller of the stated and the actual size counts. A stated length of 83 gives 56 bytes,
    // but if the HOB holds only 70 the remaining 43 are cut to one element, 28 bytes.
    UINT32 bytes = WholeElements(Min32(length - 27u, static_cast<UINT32>(data.Size() - 27)));
    if (out != nullptr) {
      // `total` never passes `room` in the copying pass, because each step is cut to what is left.
      // The counting pass ignores `room`, so its result may exceed what a record can hold;
      // BuildPhat checks for that.
      bytes = WholeElements(Min32(bytes, room - total));
      CopyMem(out + total, data.Data() + 27, bytes);
    }
    total += bytes;
  }
  return total;
}

bool ListsType(const EFI_GUID* types, UINTN count, const EFI_GUID* type) {
  for (UINTN i = 0; i < count; ++i)
    if (CompareGuid(&types[i], type)) return true;
  return false;
}

// Whether the provider names `type` among its supported types (the list is freed).
bool Supports(EFI_ADAPTER_INFORMATION_PROTOCOL* aip, const EFI_GUID* type) {
  EFI_GUID* types = nullptr;
  UINTN count = 0;
  // A provider that fails or gives no list counts as not supporting the type, and is passed over
  // by the callers.
  if (EFI_ERROR(aip->GetSupportedTypes(aip, &types, &count)) || types == nullptr) return false;
  const bool listed = count != 0 && ListsType(types, count, type);
  PoolFree(types);
  return listed;
}

// The provider version elements, appended after `running` bytes already in the record while
// they stay within `limit`; an instance that would pass it is dropped. A count that points past
// its block is cut to the whole elements the block holds. With `out`, the elements are copied
// there. Returns the bytes added.
UINT32 ProviderVersionElements(UINT8* out, UINT32 running, UINT32 limit) {
  UINTN handleCount = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(gFrame.BootServices->LocateHandleBuffer(ByProtocol, &EFI_ADAPTER_INFORMATION_PROTOCOL_GUID, nullptr,
                                                         &handleCount, &handles)) ||
      handles == nullptr)
    return 0;
  UINT32 added = 0;
  for (UINTN i = 0; i < handleCount; ++i) {
    EFI_ADAPTER_INFORMATION_PROTOCOL* aip = nullptr;
    if (EFI_ERROR(gFrame.BootServices->HandleProtocol(handles[i], &EFI_ADAPTER_INFORMATION_PROTOCOL_GUID,
                                                      reinterpret_cast<void**>(&aip))) ||
        aip == nullptr || !Supports(aip, &FirmwareVersionInfoType))
      continue;
    void* block = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(aip->GetInformation(aip, &FirmwareVersionInfoType, &block, &size)) || block == nullptr) continue;
    ByteReader info(static_cast<const UINT8*>(block), size);
    UINT16 count = 0;
    // The count sits at offset 8 and the elements start at 16, so a block of 16 bytes or less has
    // nothing to add.
    if (size > 16 && info.PeekAt(8, &count)) {
      // Capped at the record maximum before the cast, so a very large block cannot lose its upper
      // size bits.
      const UINT32 held = WholeElements(size - 16 > PHAT_RECORD_MAX ? PHAT_RECORD_MAX : static_cast<UINT32>(size - 16));
      const UINT32 n = Min32(static_cast<UINT32>(count) * PHAT_VERSION_ELEMENT_SIZE, held);
      // An instance goes in whole or not at all, and a smaller one after it may still fit. When
      // filling, `limit` is the counted size, so a provider that now reports more cannot write
      // past the buffer.
      if (running + added + n <= limit) {
        if (out != nullptr) CopyMem(out + added, info.Data() + 16, n);
        added += n;
      }
    }
    // The provider's block is the caller's to free, whether or not its elements were taken.
    PoolFree(block);
  }
  PoolFree(handles);
  return added;
}

// Replaces the placeholder at the end of the first board record by the firmware update list,
// writing at the cursor when given. Returns the contribution's size, or `size` unchanged when the
// list is unavailable or would make the record too long.
UINT32 BoardContribution(const UINT8* records, UINT32 size, PhatCursor* cursor, bool* written) {
  *written = false;
  // The length field of the first record. `records` may hold several board records, and only the
  // first one's placeholder is replaced.
  const UINT16 first = Read16(records + 2);
  UINT8* list = nullptr;
  UINT32 listSize = 0;
  // Without a list the records stay as they are, placeholder included, and `written` stays false
  // so that the caller copies them.
  if (EFI_ERROR(CollectFirmwareUpdateTimes(&list, &listSize))) return size;
  UINT32 result = size;
  if (first > FIRMWARE_UPDATE_ENTRY_SIZE && listSize > 0 && first <= size &&
      first - FIRMWARE_UPDATE_ENTRY_SIZE + listSize <= PHAT_RECORD_MAX) {
    // With a first record of 200 bytes, 300 bytes in all and a 96-byte list, `head` is 168, the
    // result is 300 - 32 + 96 = 364, and the first record's length becomes 264.
    const UINT32 head = first - FIRMWARE_UPDATE_ENTRY_SIZE;
    result = size - FIRMWARE_UPDATE_ENTRY_SIZE + listSize;
    // When the room is too small nothing is written, but the larger size is still returned;
    // CollectHealthRecords then sees that it exceeds the room and leaves the type out.
    if (cursor != nullptr && result <= cursor->Room) {
      CopyMem(cursor->Next, records, head);
      CopyMem(cursor->Next + head, list, listSize);
      // The records after the first move along behind the list, which may be longer or shorter
      // than the placeholder.
      CopyMem(cursor->Next + head + listSize, records + first, size - first);
      Write16(cursor->Next + 2, static_cast<UINT16>(head + listSize));
      *written = true;
    }
  }
  PoolFree(list);
  return result;
}

// The event is not closed here, so each later signal of the refresh group builds the table again.
void EFIAPI PhatRefreshNotify(EFI_EVENT, void*) { BuildPhat(); }

}  // namespace

UINT8* RootSystemTableFromConfiguration() {
  void* rsdp = nullptr;
  // The ACPI 2.0 entry is preferred; the 1.0 entry is looked up only when the first is absent.
  if (EFI_ERROR(GetConfigurationTable(&EFI_ACPI_20_TABLE_GUID, &rsdp)) &&
      EFI_ERROR(GetConfigurationTable(&EFI_ACPI_10_TABLE_GUID, &rsdp)))
    return nullptr;
  // Only the short, revision 0 structure is read until the revision is known, because an ACPI 1.0
  // pointer ends there.
  ByteReader r(static_cast<const UINT8*>(rsdp), ACPI_RSDP_REV0_SIZE);
  UINT8 revision = 0;
  UINT32 rsdt = 0;
  if (!r.PeekAt(15, &revision) || !r.PeekAt(16, &rsdt)) return nullptr;
  if (revision >= 2) {
    ByteReader r2(static_cast<const UINT8*>(rsdp), ACPI_RSDP_REV2_SIZE);
    UINT64 xsdt = 0;
    // A zero XSDT address falls through to the RSDT.
    if (r2.PeekAt(24, &xsdt) && xsdt != 0) return reinterpret_cast<UINT8*>(static_cast<UINTN>(xsdt));
  }
  return rsdt != 0 ? reinterpret_cast<UINT8*>(static_cast<UINTN>(rsdt)) : nullptr;
}

// Also refreshes gPhat.AcpiTable, which InstallPhat uses right after. When the protocol is
// missing, the pointer kept from before is left unchanged.
UINT8* LocateRootSystemTable() {
  void* protocol = nullptr;
  if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, &protocol)) ||
      protocol == nullptr)
    return nullptr;
  gPhat.AcpiTable = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(protocol);
  return RootSystemTableFromConfiguration();
}

UINT8* FindTableInRoot(const UINT8* root, UINT32 signature) {
  if (root == nullptr) return nullptr;
  UINT32 rootSignature = 0, length = 0;
  ByteReader header(root, PHAT_HEADER_SIZE);
  if (!header.PeekAt(0, &rootSignature) || !header.PeekAt(4, &length) || length < PHAT_HEADER_SIZE) return nullptr;
  // The XSDT holds 8-byte addresses and the RSDT 4-byte ones; a root with any other signature is
  // read as an RSDT.
  const UINTN entrySize = rootSignature == ACPI_SIG_XSDT ? ACPI_XSDT_ENTRY_SIZE : ACPI_RSDT_ENTRY_SIZE;
  ByteReader entries(root, length);
  // Entries start right after the 36-byte header, so an XSDT of 52 bytes has two, at 36 and 44. A
  // partial entry at the end is not read.
  for (UINTN at = PHAT_HEADER_SIZE; at + entrySize <= length; at += entrySize) {
    UINT64 address = 0;
    if (entrySize == ACPI_XSDT_ENTRY_SIZE) {
      if (!entries.PeekAt(at, &address)) break;
    } else {
      UINT32 a32 = 0;
      if (!entries.PeekAt(at, &a32)) break;
      address = a32;
    }
    // Empty slots are stepped over; they do not end the list.
    if (address == 0) continue;
    auto* table = reinterpret_cast<UINT8*>(static_cast<UINTN>(address));
    UINT32 tableSignature = 0;
    if (ByteReader(table, 4).PeekAt(0, &tableSignature) && tableSignature == signature) return table;
  }
  return nullptr;
}

// Turns each provider's information block into a health record: the 28-byte header, the device
// path as text with its terminator, then the device-specific data. The buffer grows by one record
// at a time, so the records lie end to end without padding.
EFI_STATUS CollectHealthRecordsForType(const EFI_GUID* type, UINT8** records, UINT32* size) {
  *records = nullptr;
  *size = 0;
  UINTN handleCount = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = gFrame.BootServices->LocateHandleBuffer(ByProtocol, &EFI_ADAPTER_INFORMATION_PROTOCOL_GUID,
                                                              nullptr, &handleCount, &handles);
  if (EFI_ERROR(status)) return status;
  if (handles == nullptr) return EFI_INVALID_PARAMETER;
  const bool board = CompareGuid(type, &BoardBootHealthInfoType);
  UINT8* buffer = nullptr;
  UINT32 used = 0;
  for (UINTN i = 0; i < handleCount; ++i) {
    // A handle that fails is passed over; the other handles of the type still give their records.
    EFI_ADAPTER_INFORMATION_PROTOCOL* aip = nullptr;
    if (EFI_ERROR(gFrame.BootServices->HandleProtocol(handles[i], &EFI_ADAPTER_INFORMATION_PROTOCOL_GUID,
                                                      reinterpret_cast<void**>(&aip))) ||
        aip == nullptr || !Supports(aip, type))
      continue;
    void* block = nullptr;
    UINTN blockSize = 0;
    if (EFI_ERROR(aip->GetInformation(aip, type, &block, &blockSize)) || block == nullptr) continue;
    // Set to 0 for sizes out of range, so the subtraction cannot wrap; the check below rejects
    // those blocks.
    const UINT32 data = blockSize >= PHAT_HEALTH_HEADER_SIZE && blockSize <= PHAT_RECORD_MAX
                            ? static_cast<UINT32>(blockSize - PHAT_HEALTH_HEADER_SIZE)
                            : 0;
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    // The board record must hold the boot-time fields and the update list's placeholder.
    if (blockSize < PHAT_HEALTH_HEADER_SIZE || blockSize > PHAT_RECORD_MAX || (board && data < BOARD_HEALTH_DATA_MIN) ||
        EFI_ERROR(gFrame.BootServices->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                      reinterpret_cast<void**>(&path))) ||
        path == nullptr) {
      PoolFree(block);
      continue;
    }
    CHAR16* text = DevicePathText(path, false, false);
    if (text == nullptr) {
      PoolFree(block);
      continue;
    }
    const UINTN textBytes = (StrLenBounded(text) + 1) * 2;
    // A 20-character path takes 42 bytes with its terminator; with 51 bytes of data the record is
    // 28 + 42 + 51 = 121 bytes, and its data starts at offset 70.
    const UINTN length = PHAT_HEALTH_HEADER_SIZE + textBytes + data;
    // A record longer than its 16-bit length field can say is left out, never wrapped.
    if (length > PHAT_RECORD_MAX || used + length > PHAT_HEALTH_TOTAL_MAX) {
      PoolFree(text);
      PoolFree(block);
      continue;
    }
    UINT8* grown = buffer == nullptr ? static_cast<UINT8*>(PoolAllocateZeroed(length))
                                     : static_cast<UINT8*>(PoolReallocate(used, used + length, buffer));
    if (grown == nullptr) {
      PoolFree(text);
      PoolFree(block);
      // On failure the old buffer still exists and has to be freed. The records gathered so far
      // are given up, and the caller sees the null pointer and zero size set at the start.
      if (buffer != nullptr) PoolFree(buffer);
      PoolFree(handles);
      return EFI_OUT_OF_RESOURCES;
    }
    buffer = grown;
    UINT8* record = buffer + used;
    const auto* info = static_cast<const UINT8*>(block);
    Write16(record, PHAT_RECORD_HEALTH);
    Write16(record + 2, static_cast<UINT16>(length));
    record[4] = 1;
    record[PHAT_HEALTH_AM_HEALTHY] = info[3];
    CopyMem(record + PHAT_HEALTH_SIGNATURE, info + 4, sizeof(EFI_GUID));
    // Without device-specific data the offset is 0.
    AcpiWrite32(record, PHAT_HEALTH_DATA_OFFSET, data != 0 ? static_cast<UINT32>(PHAT_HEALTH_HEADER_SIZE + textBytes) : 0);
    CopyMem(record + PHAT_HEALTH_HEADER_SIZE, text, textBytes);
    CopyMem(record + PHAT_HEALTH_HEADER_SIZE + textBytes, info + PHAT_HEALTH_HEADER_SIZE, data);
    used += static_cast<UINT32>(length);
    PoolFree(text);
    PoolFree(block);
  }
  PoolFree(handles);
  // No buffer means that no handle gave a usable record, for whatever reason it was passed over.
  if (buffer == nullptr) return EFI_NOT_FOUND;
  *records = buffer;
  *size = used;
  return EFI_SUCCESS;
}

// Runs in two modes that must make the same choices: without a cursor it only adds up sizes, with
// one it also copies. Each call asks the providers again, so the filling pass checks the room
// instead of relying on the earlier count.
void CollectHealthRecords(PhatCursor* cursor, UINT32* total) {
  *total = 0;
  for (UINTN t = 0; HealthInfoTypeList[t] != nullptr; ++t) {
    UINT8* records = nullptr;
    UINT32 size = 0;
    if (EFI_ERROR(CollectHealthRecordsForType(HealthInfoTypeList[t], &records, &size)) ||
        size <= PHAT_HEALTH_HEADER_SIZE) {
      if (records != nullptr) PoolFree(records);
      continue;
    }
    bool written = false;
    // The update list goes into the first board record only.
    const UINT32 contribution =
        HealthInfoTypeList[t] == &BoardBootHealthInfoType ? BoardContribution(records, size, cursor, &written) : size;
    // The sum is formed in 64 bits so that it cannot wrap before the comparison. A type that does
    // not fit is left out whole, never cut inside a record, and later types are still tried.
    if (*total + static_cast<UINT64>(contribution) > PHAT_HEALTH_TOTAL_MAX ||
        (cursor != nullptr && contribution > cursor->Room)) {
      PoolFree(records);
      continue;
    }
    if (cursor != nullptr) {
      // BoardContribution has already placed the bytes when it spliced in the update list;
      // otherwise the records are copied unchanged.
      if (!written) CopyMem(cursor->Next, records, contribution);
      cursor->Next += contribution;
      cursor->Room -= contribution;
    }
    *total += contribution;
    PoolFree(records);
  }
}

EFI_STATUS InstallPhat(const UINT8* body, UINT32 length) {
  if (gPhat.TableInstalled) {
    // The old table goes first, through the protocol and key kept from its installation. If that
    // fails, the old table and its key stay valid for the next attempt.
    const EFI_STATUS status = gPhat.AcpiTable->UninstallAcpiTable(gPhat.AcpiTable, gPhat.TableKey);
    if (EFI_ERROR(status)) return status;
    // Cleared at once, so that if a later step fails the next build does not uninstall with a key
    // already used.
    gPhat.TableInstalled = FALSE;
  }
  const UINT8* root = LocateRootSystemTable();
  if (root == nullptr || gPhat.AcpiTable == nullptr) return EFI_NOT_FOUND;
  // Cannot wrap: PHAT_HEALTH_TOTAL_MAX already sets aside this header and one version record of
  // the largest size.
  const UINT32 tableLength = PHAT_HEADER_SIZE + length;
  auto* table = static_cast<UINT8*>(PoolAllocateZeroed(tableLength));
  if (table == nullptr) return EFI_OUT_OF_RESOURCES;
  AcpiWrite32(table, ACPI_HEADER_SIGNATURE_OFFSET, PHAT_SIGNATURE);
  AcpiWrite32(table, ACPI_HEADER_LENGTH_OFFSET, tableLength);
  ByteReader rootHeader(root, PHAT_HEADER_SIZE);
  (void)rootHeader.Seek(ACPI_HEADER_OEM_ID_OFFSET);
  (void)rootHeader.Bytes(table + ACPI_HEADER_OEM_ID_OFFSET, 6 + 8);  // OEM ID, OEM table ID
  AcpiWrite32(table, ACPI_HEADER_OEM_REVISION_OFFSET, PHAT_OEM_REVISION);
  AcpiWrite32(table, 28, PHAT_CREATOR_ID);
  AcpiWrite32(table, 32, PHAT_CREATOR_REVISION);
  CopyMem(table + PHAT_HEADER_SIZE, body, length);
  // Computed last, over the finished table, while the checksum byte is still zero from the
  // allocation. A sum of 0x3A gives 0xC6, which brings the whole table to 0 modulo 256.
  table[ACPI_HEADER_CHECKSUM_OFFSET] = static_cast<UINT8>(0 - AcpiByteSum(table, tableLength));
  UINTN key = 0;
  const EFI_STATUS status = gPhat.AcpiTable->InstallAcpiTable(gPhat.AcpiTable, table, tableLength, &key);
  if (!EFI_ERROR(status)) {
    gPhat.TableInstalled = TRUE;
    gPhat.TableKey = key;
  }
  // The ACPI table protocol keeps its own copy, so this buffer is freed whether or not the
  // installation succeeded.
  PoolFree(table);
  return status;
}

// Measures the version elements and health records, allocates one body for both, fills it by
// running the same collectors again, and installs it. The error records are then redone from the
// installed table. The version record is present even with no elements, as a bare 12-byte header.
void BuildPhat() {
  // Count.
  const UINT32 hobBytes = HobVersionElements(nullptr, 0);
  const UINT32 providerBytes =
      hobBytes > PHAT_VERSION_ELEMENTS_MAX ? 0 : ProviderVersionElements(nullptr, hobBytes, PHAT_VERSION_ELEMENTS_MAX);
  // If the HOB elements alone are too many for a 16-bit record length, the version record is left
  // empty; provider elements were not counted in that case.
  const UINT32 elements = hobBytes + providerBytes > PHAT_VERSION_ELEMENTS_MAX ? 0 : hobBytes + providerBytes;
  const UINT32 versionLength = PHAT_VERSION_HEADER_SIZE + elements;
  UINT32 healthBytes = 0;
  CollectHealthRecords(nullptr, &healthBytes);
  auto* body = static_cast<UINT8*>(PoolAllocateZeroed(static_cast<UINTN>(versionLength) + healthBytes));
  // Returns before anything is touched, so the table installed earlier and its error records stay.
  if (body == nullptr) return;

  // Fill, never past what was counted.
  Write16(body, PHAT_RECORD_VERSION);
  Write16(body + 2, static_cast<UINT16>(versionLength));
  body[4] = 1;
  AcpiWrite32(body, 8, elements / PHAT_VERSION_ELEMENT_SIZE);
  if (elements > 0) {
    UINT8* out = body + PHAT_VERSION_HEADER_SIZE;
    const UINT32 fromHobs = HobVersionElements(out, elements);
    // `fromHobs` counts against the limit, so the providers can write at most `elements` -
    // `fromHobs` bytes, the rest of the version record.
    ProviderVersionElements(out + fromHobs, fromHobs, elements);
  }
  UINT32 filled = 0;
  if (healthBytes > 0) {
    PhatCursor cursor{body + versionLength, healthBytes};
    CollectHealthRecords(&cursor, &filled);
  }
  (void)InstallPhat(body, versionLength + filled);
  (void)DeleteStaleHealthErrorRecords();
  // Looks the table up through the root again, so the error records are made from the installed
  // table and not from `body`. This follows the deletion, which would otherwise remove the new
  // records too.
  if (UINT8* root = LocateRootSystemTable()) (void)WriteHealthErrorRecords(FindTableInRoot(root, PHAT_SIGNATURE));
  PoolFree(body);
}

void EFIAPI PhatReadyToBoot(EFI_EVENT event, void*) {
  // Closing the event makes this a one-time run; later builds come through the refresh group,
  // whose event is created only after the first build is done.
  gFrame.BootServices->CloseEvent(event);
  BuildPhat();
  void* handler = nullptr;
  if (!EFI_ERROR(gFrame.BootServices->LocateProtocol(&EFI_RSC_HANDLER_PROTOCOL_GUID, nullptr, &handler)))
    gPhat.StatusCodeHandler = static_cast<EFI_RSC_HANDLER_PROTOCOL*>(handler);
  (void)gFrame.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PhatRefreshNotify, nullptr,
                                           &PhatRefreshEventGroup, &gPhat.RefreshEvent);
}
