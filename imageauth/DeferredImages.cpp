// Images of non-firmware origin are refused and remembered until End of DXE; afterwards they go
// through, and the ready-to-lock point halts the boot when one did.
#include "imageauth/DevicePathCopy.h"
#include "imageauth/ImageAuth.h"
#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"
#include "support/uefi/SmmReadyToLock.h"

namespace {

// The first entry holding `file` (the same pointer, or an equal copy), or NULL. An invalid path
// matches nothing; a stored copy of another size is never compared byte by byte.
DeferredImageEntry* FindDeferred(const EFI_DEVICE_PATH_PROTOCOL* file) {
  const UINTN size = DevicePathValidSize(file);
  if (size == 0) return nullptr;
  DeferredImageList* list = &gImageAuth.Deferred;
  for (UINTN i = 0; i < list->Count; ++i) {
    DeferredImageEntry* entry = &list->Entries[i];
    if (entry->ImageDevicePath == file) return entry;
    if (entry->PathSize == size && CompareMem(entry->ImageDevicePath, file, size) == 0) return entry;
  }
  return nullptr;
}

// Appends {copy of file, bootPolicy, not loaded}. Returns false, with the list unchanged, when
// the path cannot be copied or the list cannot grow.
bool QueueDeferred(const EFI_DEVICE_PATH_PROTOCOL* file, BOOLEAN bootPolicy) {
  const UINTN size = DevicePathValidSize(file);
  EFI_DEVICE_PATH_PROTOCOL* copy = DuplicateDevicePath(file);
  if (copy == nullptr) return false;
  DeferredImageList* list = &gImageAuth.Deferred;
  auto* entries = static_cast<DeferredImageEntry*>(PoolAllocateZeroed((list->Count + 1) * sizeof(DeferredImageEntry)));
  if (entries == nullptr) {
    PoolFree(copy);
    return false;
  }
  if (list->Entries != nullptr) {
    CopyMem(entries, list->Entries, list->Count * sizeof(DeferredImageEntry));
    PoolFree(list->Entries);
  }
  entries[list->Count] = {copy, size, bootPolicy, FALSE};
  list->Entries = entries;
  ++list->Count;
  return true;
}

// Removes the entries already loaded again, keeping the others' order.
void CompactDeferred() {
  DeferredImageList* list = &gImageAuth.Deferred;
  UINTN kept = 0;
  for (UINTN i = 0; i < list->Count; ++i) {
    if (list->Entries[i].Loaded) {
      PoolFree(list->Entries[i].ImageDevicePath);
      continue;
    }
    list->Entries[kept++] = list->Entries[i];
  }
  list->Count = kept;
}

// The boot cannot go on: the processor stops with interrupts masked, and stays stopped should a
// halt ever return.
[[noreturn]] void HaltBoot() {
  Hw().DisableInterrupts();
  for (;;) {
    Hw().Halt();
    Hw().Pause();
  }
}

}  // namespace

EFI_STATUS DeferralCheck(const EFI_DEVICE_PATH_PROTOCOL* file, BOOLEAN bootPolicy) {
  if (file == nullptr) return EFI_SUCCESS;
  DeferredImageEntry* entry = FindDeferred(file);
  if (gImageAuth.EndOfDxeReached) {
    gImageAuth.ImageLoadedAfterEndOfDxe = TRUE;
    if (entry != nullptr) entry->Loaded = TRUE;
    return EFI_SUCCESS;
  }
  if (entry == nullptr) QueueDeferred(file, bootPolicy);
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, void** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr || BootOption == nullptr)
    return EFI_INVALID_PARAMETER;
  if (ImageIndex == 0) CompactDeferred();
  if (ImageIndex >= gImageAuth.Deferred.Count) return EFI_NOT_FOUND;
  const DeferredImageEntry& entry = gImageAuth.Deferred.Entries[ImageIndex];
  *ImageDevicePath = entry.ImageDevicePath;
  *BootOption = entry.BootOption;
  *Image = nullptr;
  *ImageSize = 0;
  return EFI_SUCCESS;
}

void EFIAPI EndOfDxeNotify(EFI_EVENT, void*) { gImageAuth.EndOfDxeReached = TRUE; }

void EFIAPI ReadyToLockNotify(EFI_EVENT event, void*) {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  void* readyToLock = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &readyToLock))) return;
  bs->CloseEvent(event);
  if (event == gImageAuth.ReadyToLockEvent) gImageAuth.ReadyToLockEvent = nullptr;
  if (!gImageAuth.ImageLoadedAfterEndOfDxe) return;
  if (gImageAuth.StatusCode == nullptr) {
    void* statusCode = nullptr;
    if (!EFI_ERROR(bs->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &statusCode)))
      gImageAuth.StatusCode = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(statusCode);
  }
  if (gImageAuth.StatusCode != nullptr)
    gImageAuth.StatusCode->ReportStatusCode(READY_TO_LOCK_HALT_CODE_TYPE, READY_TO_LOCK_HALT_CODE_VALUE, 0,
                                            &IMAGE_AUTH_CALLER_ID, nullptr);
  HaltBoot();
}
