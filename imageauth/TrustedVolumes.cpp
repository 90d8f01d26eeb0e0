// Which firmware volumes are trusted: each volume announced before Ready to Boot is judged once
// against the PlatformVolumeTable, directly or through the volume it was extracted from.
#include "imageauth/DevicePathCopy.h"
#include "imageauth/ImageAuth.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"
#include "support/uefi/FirmwareVolume2.h"
#include "support/uefi/FirmwareVolumeBlock2.h"
#include "support/uefi/Guids.h"

namespace {

constexpr UINTN MEMMAP_NODE_START_OFFSET = 8;  // UINT64 StartingAddress
constexpr UINTN FV_NODE_NAME_OFFSET = 4;       // EFI_GUID

// ---- The table.

// Reads the table header: false when the table is unusable (shorter than its header, no room
// for a record's prefix and entry in the stride, or entries too short for the fields read).
bool ReadTableShape(ByteReader table, UINTN* count, UINT32* entrySize, UINT32* stride) {
  // The header fields are fetched through the bounded reader, so a table cut off before any of
  // them ends here as unusable and none of the outputs is relied on.
  UINT16 length = 0;
  if (!table.PeekAt(PVT_LENGTH_OFFSET, &length) || !table.PeekAt(PVT_ENTRY_SIZE_OFFSET, entrySize) ||
      !table.PeekAt(PVT_STRIDE_OFFSET, stride))
    return false;
  // The sum of entry size and prefix is taken in 64 bits, so an entry size near 4 GiB cannot wrap
  // to a small number and pass. Checking the length against the records offset keeps the
  // subtraction below from going under zero.
  if (length < PVT_RECORDS_OFFSET || *entrySize < PVT_MIN_ENTRY_SIZE || *stride == 0 ||
      static_cast<UINT64>(*stride) < static_cast<UINT64>(*entrySize) + PVT_RECORD_PREFIX)
    return false;
  *count = (length - PVT_RECORDS_OFFSET) / *stride;
  // The division rounds down, so a partial record at the end is dropped: 250 bytes of records with
  // a stride of 100 give a count of 2, and the last 50 bytes are ignored.
  return true;
}

// The entry of `index` in the private copy, as a reader of EntrySize bytes.
ByteReader VolumeEntry(UINTN index) {
  // The copy is packed at EntrySize, without the stride and prefix of the source table. The index
  // must be below VolumeTable.Count, since nothing is checked here; the reader then confines field
  // reads to that one entry.
  const PlatformVolumeTable& t = gImageAuth.VolumeTable;
  return ByteReader(t.Entries + index * t.EntrySize, t.EntrySize);
}

// An entry whose attributes cannot be read counts as untrusted.
bool EntryTrusted(UINTN index) {
  UINT32 attributes = 0;
  return VolumeEntry(index).PeekAt(PVT_ENTRY_ATTRIBUTES_OFFSET, &attributes) && (attributes & VOLUME_ATTR_TRUSTED) != 0;
}

// The first entry named `name`, or -1.
INTN EntryByName(const EFI_GUID* name) {
  for (UINTN i = 0; i < gImageAuth.VolumeTable.Count; ++i) {
    EFI_GUID entryName;
    ByteReader entry = VolumeEntry(i);
    // The name is the first field of an entry, so it is read from the start without a seek.
    if (entry.Bytes(&entryName, sizeof entryName) && CompareGuid(&entryName, name)) return static_cast<INTN>(i);
  }
  return -1;
}

// The first entry whose range [base, base + length) holds `address`, or -1.
INTN EntryByAddress(UINT64 address) {
  for (UINTN i = 0; i < gImageAuth.VolumeTable.Count; ++i) {
    UINT64 base = 0;
    UINT32 length = 0;
    ByteReader entry = VolumeEntry(i);
    if (!entry.PeekAt(PVT_ENTRY_BASE_OFFSET, &base) || !entry.PeekAt(PVT_ENTRY_LENGTH_OFFSET, &length)) continue;
    // Comparing the distance from the base avoids computing base + length, which could overflow.
    // With base 0xFF000000 and length 0x01000000, address 0xFFFFFFFF is 0x00FFFFFF away and
    // inside, while 0x100000000 is 0x01000000 away and outside. An entry of length 0 holds no
    // address.
    if (address >= base && address - base < length) return static_cast<INTN>(i);
  }
  return -1;
}

// ---- Device paths of volume handles.

const EFI_DEVICE_PATH_PROTOCOL* HandleDevicePath(EFI_HANDLE handle) {
  // The path returned belongs to the handle's protocol, so callers must not free it. A handle
  // without a device path gives null.
  void* path = nullptr;
  if (EFI_ERROR(gFrame.BootServices->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path))) return nullptr;
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path);
}

// The node's bytes as a reader, for reading its fields within its own length.
ByteReader NodeBytes(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return ByteReader(reinterpret_cast<const UINT8*>(node), DevicePathNodeLength(node));
}

// Fails on a node shorter than 20 bytes (4 of header, 16 of GUID), so a truncated node names
// nothing.
bool FvNodeName(const EFI_DEVICE_PATH_PROTOCOL* node, EFI_GUID* name) {
  ByteReader r = NodeBytes(node);
  return r.Seek(FV_NODE_NAME_OFFSET) && r.Bytes(name, sizeof *name);
}

// The table entry a path's nodes name; the innermost node that names one decides. Returns -1
// when no node names an entry.
INTN EntryOfPath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // The path must not be null. A later match replaces an earlier one: if a memory-mapped node
  // falls in entry 2 and a following Fv node names entry 5, the result is 5; if the Fv node names
  // no entry, it stays 2.
  INTN found = -1;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    // A length below the node header would leave the walk stuck or stepping inside the header, so
    // it stops here and keeps what was found so far.
    if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    INTN entry = -1;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_PIWG_FW_VOL_DP) {
      EFI_GUID name;
      if (FvNodeName(node, &name)) entry = EntryByName(&name);
    } else if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_MEMMAP_DP) {
      UINT64 start = 0;
      if (NodeBytes(node).PeekAt(MEMMAP_NODE_START_OFFSET, &start)) entry = EntryByAddress(start);
    }
    if (entry >= 0) found = entry;
  }
  return found;
}

// The first firmware-volume handle whose path ends in Fv(name), or NULL.
EFI_HANDLE VolumeByName(const EFI_GUID* name) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(gFrame.BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr,
                                                        &count, &handles)))
    return nullptr;
  EFI_HANDLE found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL* node = HandleDevicePath(handles[i]);
    const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
    for (; node != nullptr && !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
      // A malformed node clears `last`, so a path that cannot be walked to its end never matches,
      // even when an earlier node carried the name.
      if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
        last = nullptr;
        break;
      }
      last = node;
    }
    EFI_GUID lastName;
    if (last != nullptr && last->Type == MEDIA_DEVICE_PATH && last->SubType == MEDIA_PIWG_FW_VOL_DP &&
        FvNodeName(last, &lastName) && CompareGuid(&lastName, name))
      found = handles[i];
  }
  // LocateHandleBuffer hands the array over to the caller; the handle kept in `found` is a
  // separate value and outlives it.
  PoolFree(handles);
  return found;
}

// Declared ahead because the two functions call each other: a HOB leads to a parent volume, which
// is judged by the same steps one level deeper.
bool IsTrustedAtDepth(EFI_HANDLE handle, UINTN depth);

// The parent named by the first volume HOB of `type` describing [base, base + length) that
// names a volume present, judged in turn. FV3 HOBs count only for extracted volumes.
bool TrustedThroughHob(UINT16 type, UINT64 base, UINT64 length, UINTN depth, bool* decided) {
  const auto* hob = static_cast<const UINT8*>(GetHobList());
  *decided = false;
  // `decided` separates the two meanings of false: left false, no HOB led to a volume present and
  // the caller may try another source; set true, a parent was found and the return value is its
  // verdict.
  if (hob == nullptr) return false;
  const UINTN needed = type == EFI_HOB_TYPE_FV3 ? sizeof(EFI_HOB_FIRMWARE_VOLUME3) : sizeof(EFI_HOB_FIRMWARE_VOLUME2);
  for (;;) {
    EFI_HOB_GENERIC_HEADER header;
    CopyMem(&header, hob, sizeof header);
    // A zero length would keep the walk on the same HOB forever, so it ends the list just as the
    // end marker does.
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength == 0) return false;
    if (header.HobType == type && header.HobLength >= needed) {
      ByteReader r(hob, header.HobLength);
      UINT64 hobBase = 0, hobLength = 0;
      // Starts at 1 so that FV2 HOBs, which have no such field here, pass the test below; for FV3
      // the HOB's own value replaces it.
      UINT8 extracted = 1;
      EFI_GUID name;
      // BaseAddress and Length sit at the same offsets in both kinds.
      bool ok = r.PeekAt(offsetof(EFI_HOB_FIRMWARE_VOLUME2, BaseAddress), &hobBase) &&
                r.PeekAt(offsetof(EFI_HOB_FIRMWARE_VOLUME2, Length), &hobLength);
      if (type == EFI_HOB_TYPE_FV3) {
        ok = ok && r.PeekAt(offsetof(EFI_HOB_FIRMWARE_VOLUME3, ExtractedFv), &extracted) &&
             r.Seek(offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName));
      } else {
        ok = ok && r.Seek(offsetof(EFI_HOB_FIRMWARE_VOLUME2, FvName));
      }
      ok = ok && r.Bytes(&name, sizeof name);
      if (ok && hobBase == base && hobLength == length && extracted != 0) {
        // A matching HOB whose named volume is not present does not settle the question; the walk
        // goes on to later HOBs.
        if (EFI_HANDLE parent = VolumeByName(&name)) {
          *decided = true;
          return IsTrustedAtDepth(parent, depth + 1);
        }
      }
    }
    hob += header.HobLength;
  }
}

// The sources are tried in a fixed order: the list of volumes already accepted, the table entry
// named by the device path, the parent handle, then FV3 and FV2 HOBs. The first that gives an
// answer is final.
bool IsTrustedAtDepth(EFI_HANDLE handle, UINTN depth) {
  if (InTrustedVolumeList(handle)) return true;
  // Bounds the recursion, so parents that refer back to each other end as untrusted. A volume
  // already in the list is accepted before this test, whatever the depth.
  if (depth >= TRUSTED_VOLUME_MAX_DEPTH) return false;
  const EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(handle);
  if (path == nullptr) return false;
  const INTN entry = EntryOfPath(path);
  // A table entry decides even when it lacks the trusted attribute; a trusted parent cannot
  // override it.
  if (entry >= 0) return EntryTrusted(static_cast<UINTN>(entry));

  void* iface = nullptr;
  if (EFI_ERROR(gFrame.BootServices->HandleProtocol(handle, &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &iface)))
    return false;
  auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(iface);
  if (fvb->ParentHandle != nullptr) return IsTrustedAtDepth(fvb->ParentHandle, depth + 1);
  EFI_PHYSICAL_ADDRESS base = 0;
  if (EFI_ERROR(fvb->GetPhysicalAddress(fvb, &base))) return false;
  UINT64 length = 0;
  // The volume's length comes from its own header in memory at `base`, because a HOB is matched on
  // base and length together.
  CopyMem(&length, reinterpret_cast<const UINT8*>(static_cast<UINTN>(base)) + FV_HEADER_FV_LENGTH_OFFSET, sizeof length);
  bool decided = false;
  const bool viaFv3 = TrustedThroughHob(EFI_HOB_TYPE_FV3, base, length, depth, &decided);
  if (decided) return viaFv3;
  const bool viaFv2 = TrustedThroughHob(EFI_HOB_TYPE_FV2, base, length, depth, &decided);
  // With no parent found through either kind of HOB, the volume is untrusted.
  return decided && viaFv2;
}

// Does not look for duplicates; callers test InTrustedVolumeList first. When the list cannot grow,
// Handles, Count and Capacity keep their values and the handle is not recorded.
bool AddTrustedVolume(EFI_HANDLE handle) {
  TrustedVolumeList* list = &gImageAuth.TrustedVolumes;
  if (list->Count == list->Capacity) {
    const UINTN capacity = list->Capacity + TRUSTED_VOLUME_LIST_GROWTH;
    auto* handles = static_cast<EFI_HANDLE*>(PoolReallocate(list->Capacity * sizeof(EFI_HANDLE),
                                                            capacity * sizeof(EFI_HANDLE), list->Handles));
    if (handles == nullptr) return false;
    list->Handles = handles;
    list->Capacity = capacity;
  }
  list->Handles[list->Count++] = handle;
  return true;
}

}  // namespace

void LoadPlatformVolumeTable() {
  void* configTable = nullptr;
  const UINT8* table = nullptr;
  bool fromHob = false;
  // A table already in the configuration table takes precedence over the HOB. The HOB is read from
  // its own header on, so the same offsets serve both sources.
  if (!EFI_ERROR(GetConfigurationTable(&PLATFORM_VOLUME_TABLE_GUID, &configTable)) && configTable != nullptr) {
    table = static_cast<const UINT8*>(configTable);
  } else if (const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&PLATFORM_VOLUME_TABLE_GUID)) {
    table = reinterpret_cast<const UINT8*>(hob);
    fromHob = true;
  }
  if (table == nullptr) return;
  // The header is read first; its length field then bounds every later read.
  UINT16 length = 0;
  CopyMem(&length, table + PVT_LENGTH_OFFSET, sizeof length);
  ByteReader reader(table, length);
  UINTN count = 0;
  UINT32 entrySize = 0, stride = 0;
  if (!ReadTableShape(reader, &count, &entrySize, &stride)) return;
  if (count != 0) {
    // The product stays small: the length is 16 bits and the stride exceeds the entry size, so
    // count * entrySize is below 65536.
    auto* entries = static_cast<UINT8*>(PoolAllocate(count * entrySize));
    if (entries == nullptr) return;
    for (UINTN i = 0; i < count; ++i) {
      ByteReader record = reader.Sub(PVT_RECORDS_OFFSET + i * stride + PVT_RECORD_PREFIX, entrySize);
      // A zeroed entry has length 0 and no trusted attribute, so it covers no address and grants
      // no trust.
      if (!record.Bytes(entries + i * entrySize, entrySize)) ZeroMem(entries + i * entrySize, entrySize);
    }
    gImageAuth.VolumeTable = {entries, count, entrySize};
  }
  // A table found as a HOB is also published as a configuration table, even with no records.
  // Runtime services data keeps it in place after boot services end. Failure here leaves the
  // private copy in use.
  if (fromHob) {
    void* published = nullptr;
    if (EFI_ERROR(gFrame.BootServices->AllocatePool(EfiRuntimeServicesData, length, &published))) return;
    CopyMem(published, table, length);
    if (EFI_ERROR(gFrame.BootServices->InstallConfigurationTable(&PLATFORM_VOLUME_TABLE_GUID, published)))
      PoolFree(published);
  }
}

void StartVolumeTracking() {
  // Does nothing while the notification is active. The volume table must be loaded before this
  // call, because the first notification judges the volumes present against it, and one found
  // untrusted is not looked at again unless it is announced again.
  if (gImageAuth.VolumeNotifyEvent != nullptr) return;
  CreateReadyToBootEvent(VolumeReadyToBootNotify, &gImageAuth.ReadyToBootEvent);
  gImageAuth.VolumeNotifyEvent = CreateProtocolNotifyEvent(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, TPL_CALLBACK,
                                                           VolumeInstalledNotify, &gImageAuth.VolumeNotifyRegistration);
}

bool InTrustedVolumeList(EFI_HANDLE handle) {
  const TrustedVolumeList& list = gImageAuth.TrustedVolumes;
  for (UINTN i = 0; i < list.Count; ++i)
    if (list.Handles[i] == handle) return true;
  return false;
}

// Judges from depth 0 and does not record the result; the notification below adds accepted volumes
// to the list.
bool IsTrustedVolume(EFI_HANDLE handle) { return IsTrustedAtDepth(handle, 0); }

void EFIAPI VolumeInstalledNotify(EFI_EVENT, void*) {
  // A registration announces only the volumes installed after it: the first run (the signal
  // at registration) examines those already there.
  if (!gImageAuth.InstalledVolumesExamined) {
    gImageAuth.InstalledVolumesExamined = TRUE;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (!EFI_ERROR(gFrame.BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr,
                                                           &count, &handles))) {
      // The order of the handles does not matter: a child met before its parent is judged by
      // following the parent itself, not by waiting for it to be listed.
      for (UINTN i = 0; i < count; ++i)
        if (IsTrustedVolume(handles[i]) && !InTrustedVolumeList(handles[i])) AddTrustedVolume(handles[i]);
      PoolFree(handles);
    }
  }
  // Takes new handles one by one until none is left, since one signal may stand for several
  // installations. `size` is set again each pass because LocateHandle writes to it. A volume
  // already taken by the first scan may turn up here too, and the list test keeps it from being
  // added twice.
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof handle;
    if (EFI_ERROR(gFrame.BootServices->LocateHandle(ByRegisterNotify, nullptr, gImageAuth.VolumeNotifyRegistration,
                                                    &size, &handle)))
      return;
    if (IsTrustedVolume(handle) && !InTrustedVolumeList(handle)) AddTrustedVolume(handle);
  }
}

// Ends tracking: volumes installed later are no longer added, while the list and table stay
// available for lookups. Clearing both pointers keeps a closed event from being closed again.
void EFIAPI VolumeReadyToBootNotify(EFI_EVENT, void*) {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  if (gImageAuth.VolumeNotifyEvent != nullptr) bs->CloseEvent(gImageAuth.VolumeNotifyEvent);
  if (gImageAuth.ReadyToBootEvent != nullptr) bs->CloseEvent(gImageAuth.ReadyToBootEvent);
  gImageAuth.VolumeNotifyEvent = nullptr;
  gImageAuth.ReadyToBootEvent = nullptr;
}
