/*
 * Gives a driver image its firmware services through one global record, gFrame, and builds small
 * library operations on it. FrameInit has to run first, because table lookups, pool, event and
 * variable calls dereference the stored pointers unchecked. HOB searches go through GetHobList,
 * which finds the list in the configuration table and caches it in the record. PCI configuration
 * access and the timer waits go through Hw() instead and do not touch the record.
 */
#include "support/frame/Frame.h"

#include "support/base/BaseLib.h"
#include "support/hw/HwAccess.h"
#include "support/uefi/Guids.h"

constinit FrameGlobals gFrame = {};

void FrameInit(EFI_SYSTEM_TABLE* systemTable) {
  // Clearing the whole record also drops the cached HOB list and DxeServices, so
  // FrameLookupDxeServices has to come after this call.
  gFrame = FrameGlobals{};
  gFrame.SystemTable = systemTable;
  gFrame.BootServices = systemTable->BootServices;
  gFrame.RuntimeServices = systemTable->RuntimeServices;
}

void FrameLookupDxeServices() {
  void* table = nullptr;
  // On a miss DxeServices keeps its earlier value, which is null after FrameInit.
  if (!EFI_ERROR(GetConfigurationTable(&DXE_SERVICES_TABLE_GUID, &table))) {
    gFrame.DxeServices = static_cast<EFI_DXE_SERVICES*>(table);
  }
}

EFI_STATUS GetConfigurationTable(const EFI_GUID* guid, void** table) {
  *table = nullptr;
  const EFI_SYSTEM_TABLE* st = gFrame.SystemTable;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (CompareGuid(guid, &st->ConfigurationTable[i].VendorGuid)) {
      *table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void* GetHobList() {
  // Only a found list is cached; after a miss the next call scans the table again.
  if (gFrame.HobList == nullptr) {
    void* list = nullptr;
    if (!EFI_ERROR(GetConfigurationTable(&HOB_LIST_GUID, &list))) gFrame.HobList = list;
  }
  return gFrame.HobList;
}

namespace {
// Walks from `hob` (included) to the first GUID HOB named `guid`.
const EFI_HOB_GUID_TYPE* FindGuidHobFrom(const UINT8* hob, const EFI_GUID* guid) {
  if (hob == nullptr) return nullptr;
  for (;;) {
    EFI_HOB_GENERIC_HEADER header;
    CopyMem(&header, hob, sizeof header);
    // A zero length would never advance: treat it as the end of the list.
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength == 0) return nullptr;
    // Without the length check, the name of a short HOB would be read from the bytes of the HOB
    // behind it.
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto* guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (CompareGuid(&guidHob->Name, guid)) return guidHob;
    }
    // Only the end marker or a zero length stops the walk, so the list must be properly
    // terminated.
    hob += header.HobLength;
  }
}
}  // namespace

const EFI_HOB_GUID_TYPE* GetFirstGuidHob(const EFI_GUID* guid) {
  return FindGuidHobFrom(static_cast<const UINT8*>(GetHobList()), guid);
}

const EFI_HOB_GUID_TYPE* GetNextGuidHob(const EFI_GUID* guid, const EFI_HOB_GUID_TYPE* hob) {
  if (hob == nullptr) return nullptr;
  // Starting one HOB further on keeps the walk from returning `hob` itself again.
  return FindGuidHobFrom(reinterpret_cast<const UINT8*>(hob) + hob->Header.HobLength, guid);
}

void* PoolAllocate(UINTN size) {
  void* buffer = nullptr;
  if (EFI_ERROR(gFrame.BootServices->AllocatePool(EfiBootServicesData, size, &buffer))) return nullptr;
  return buffer;
}

void* PoolAllocateZeroed(UINTN size) {
  void* buffer = PoolAllocate(size);
  if (buffer != nullptr) ZeroMem(buffer, size);
  return buffer;
}

void* PoolAllocateCopy(UINTN size, const void* source) {
  void* buffer = PoolAllocate(size);
  if (buffer != nullptr) CopyMem(buffer, source, size);
  return buffer;
}

void* PoolReallocate(UINTN oldSize, UINTN newSize, void* oldBuffer) {
  void* buffer = PoolAllocateZeroed(newSize);
  if (buffer != nullptr && oldBuffer != nullptr) {
    CopyMem(buffer, oldBuffer, oldSize < newSize ? oldSize : newSize);
    PoolFree(oldBuffer);
  }
  return buffer;
}

void PoolFree(void* buffer) { gFrame.BootServices->FreePool(buffer); }

EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID* protocol, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                    void** registration) {
  EFI_EVENT event = nullptr;
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, notify, nullptr, &event))) return nullptr;
  // Registration comes before the signal below, so *registration is already filled in when
  // `notify` first runs.
  if (EFI_ERROR(bs->RegisterProtocolNotify(protocol, event, registration))) {
    bs->CloseEvent(event);
    return nullptr;
  }
  // Instances installed before the registration are handled through this first signal.
  bs->SignalEvent(event);
  return event;
}

namespace {
// CreateEventEx rejects a null notify function for EVT_NOTIFY_SIGNAL, so this one takes its place.
void EFIAPI EmptyNotify(EFI_EVENT, void*) {}
}  // namespace

EFI_STATUS CreateReadyToBootEvent(EFI_EVENT_NOTIFY notify, EFI_EVENT* event) {
  return gFrame.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify ? notify : EmptyNotify, nullptr,
                                            &EFI_EVENT_GROUP_READY_TO_BOOT, event);
}

EFI_STATUS ReadVariableAlloc(const CHAR16* name, const EFI_GUID* vendor, void** buffer, UINTN* size) {
  *buffer = nullptr;
  // A size of zero with no data buffer turns the first call into a probe that reports the needed
  // size.
  UINTN needed = 0;
  EFI_STATUS status = gFrame.RuntimeServices->GetVariable(name, vendor, nullptr, &needed, nullptr);
  // Any other status means there is nothing to read; *size is then left as the caller set it.
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  void* data = PoolAllocate(needed);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  // The second read is given exactly the allocated size, so a variable that grew in between
  // reports EFI_BUFFER_TOO_SMALL instead of overrunning the buffer.
  UINTN allocated = needed;
  status = gFrame.RuntimeServices->GetVariable(name, vendor, nullptr, &allocated, data);
  if (EFI_ERROR(status)) {
    PoolFree(data);
    return status;
  }
  *buffer = data;
  *size = allocated;
  return status;
}

// `address` is an offset into the window, as PciConfigAddress builds it: device 2, register 4 on
// bus 0 gives 0x10004, read at 0xC0010004.
UINT8 PciConfigRead8(UINTN address) { return Hw().MmioRead8(PCIE_CONFIG_BASE + address); }
UINT16 PciConfigRead16(UINTN address) { return Hw().MmioRead16(PCIE_CONFIG_BASE + address); }
UINT32 PciConfigRead32(UINTN address) { return Hw().MmioRead32(PCIE_CONFIG_BASE + address); }
void PciConfigWrite8(UINTN address, UINT8 value) { Hw().MmioWrite8(PCIE_CONFIG_BASE + address, value); }
void PciConfigWrite16(UINTN address, UINT16 value) { Hw().MmioWrite16(PCIE_CONFIG_BASE + address, value); }
void PciConfigWrite32(UINTN address, UINT32 value) { Hw().MmioWrite32(PCIE_CONFIG_BASE + address, value); }

UINTN PciConfigRead(UINTN address, UINTN count, void* buffer) {
  auto* out = static_cast<UINT8*>(buffer);
  UINTN left = count;
  // Eight bytes from 0x103 become a byte at 0x103, a dword at 0x104, a word at 0x108 and a byte at
  // 0x10A.
  if ((address & 1) != 0 && left >= 1) {
    *out = PciConfigRead8(address);
    address += 1, out += 1, left -= 1;
  }
  if ((address & 3) != 0 && left >= 2) {
    UINT16 v = PciConfigRead16(address);
    // `out` may be unaligned even where `address` is aligned, hence the copy through a local.
    CopyMem(out, &v, 2);
    address += 2, out += 2, left -= 2;
  }
  while (left >= 4) {
    UINT32 v = PciConfigRead32(address);
    CopyMem(out, &v, 4);
    address += 4, out += 4, left -= 4;
  }
  if (left >= 2) {
    UINT16 v = PciConfigRead16(address);
    CopyMem(out, &v, 2);
    address += 2, out += 2, left -= 2;
  }
  if (left >= 1) *out = PciConfigRead8(address);
  return count;
}

namespace {
constexpr UINT32 PM_TIMER_MASK = 0xFFFFFF;
constexpr UINT64 PM_TIMER_CHUNK = 1ULL << 22;  // about 1.17 s, under half the counter's range

// One chunk: spin until the counter has passed `target` modulo 2^24 (bit 23 of the distance set).
void PmTimerWaitChunk(UINT32 ticks) {
  // The sum may exceed 24 bits, since only bit 23 of the difference is tested. With base 100 and
  // 10 ticks the target is 110: at 110 the difference is 0 and the loop goes on, at 111 it is -1
  // and bit 23 is set. `ticks` must stay below 2^23, and a poll must land within 2^23 ticks after
  // the target.
  UINT32 target = (Hw().IoRead32(PM_TIMER_PORT) & PM_TIMER_MASK) + ticks;
  while (((target - Hw().IoRead32(PM_TIMER_PORT)) & 0x800000) == 0) Hw().Pause();
}
}  // namespace

void PmTimerWait(UINT64 ticks) {
  // The remainder goes first, even when it is 0: 10,000,000 ticks run as 1,611,392 and then two
  // whole chunks.
  PmTimerWaitChunk(static_cast<UINT32>(ticks % PM_TIMER_CHUNK));
  for (UINT64 n = ticks / PM_TIMER_CHUNK; n > 0; --n) PmTimerWaitChunk(static_cast<UINT32>(PM_TIMER_CHUNK));
}

UINTN MicroSecondDelay(UINTN microseconds) {
  // Multiplying first keeps the precision, and the division rounds down: 1 microsecond gives 3
  // ticks.
  PmTimerWait(microseconds * PM_TIMER_FREQUENCY / 1000000);
  return microseconds;
}
