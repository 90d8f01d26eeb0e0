// The driver frame: the image's firmware-service globals and the library operations every driver
// reaches them through. Each image has its own copy of this state (one record, set at entry).
#pragma once

#include "support/uefi/DxeServices.h"
#include "support/uefi/Hob.h"
#include "support/uefi/SystemTable.h"

struct FrameGlobals {
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  void* HobList;                  // first HOB; fetched on first use and cached
  EFI_DXE_SERVICES* DxeServices;  // looked up at start-up by the images that use it
};

// The image's frame record. Written at entry, read everywhere.
extern FrameGlobals gFrame;

// Entry step 2: value-initialises the record (a fresh load) and stores the three service pointers.
void FrameInit(EFI_SYSTEM_TABLE* systemTable);

// Start-up step "look up the DXE services table" (BoardInitDriver, ImageAuthDriver).
void FrameLookupDxeServices();

// Scans the configuration table in order; *table is cleared first.
// Returns: EFI_SUCCESS with *table set, or EFI_NOT_FOUND (no match, or an empty table).
EFI_STATUS GetConfigurationTable(const EFI_GUID* guid, void** table);

// The first HOB, or NULL when the configuration table has no HOB list.
void* GetHobList();

// The first GUID-extension HOB named `guid`, or NULL. A HOB of length 0 ends the walk (it would
// otherwise never advance); a GUID HOB shorter than its 24-byte header matches nothing.
const EFI_HOB_GUID_TYPE* GetFirstGuidHob(const EFI_GUID* guid);
// The next GUID-extension HOB named `guid` after `hob` (one GetFirstGuidHob or this returned),
// or NULL; the same walk rules.
const EFI_HOB_GUID_TYPE* GetNextGuidHob(const EFI_GUID* guid, const EFI_HOB_GUID_TYPE* hob);
inline const void* GuidHobData(const EFI_HOB_GUID_TYPE* hob) { return hob + 1; }
inline UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* hob) {
  return static_cast<UINTN>(hob->Header.HobLength) - sizeof(EFI_HOB_GUID_TYPE);
}

// Pool wrappers (boot-services data). Each returns NULL on exhaustion.
void* PoolAllocate(UINTN size);
void* PoolAllocateZeroed(UINTN size);
void* PoolAllocateCopy(UINTN size, const void* source);
// A zeroed buffer of newSize; on success the smaller of the two sizes is copied from oldBuffer
// (when given) and oldBuffer is freed. On failure oldBuffer is untouched.
void* PoolReallocate(UINTN oldSize, UINTN newSize, void* oldBuffer);
void PoolFree(void* buffer);

// Creates an EVT_NOTIFY_SIGNAL event at `tpl` (null context), registers it for installations of
// `protocol` (key in *registration) and signals it once. Returns the event, or NULL on failure.
EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID* protocol, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                    void** registration);

// CreateEventEx at TPL_CALLBACK in the Ready-to-Boot group; a NULL notify gets an empty function.
// Returns: the CreateEventEx status.
EFI_STATUS CreateReadyToBootEvent(EFI_EVENT_NOTIFY notify, EFI_EVENT* event);

// Reads a whole variable into a new pool buffer.
// Returns: EFI_SUCCESS with *buffer/*size set; EFI_OUT_OF_RESOURCES when the allocation fails;
// otherwise the variable service's status with *buffer NULL.
EFI_STATUS ReadVariableAlloc(const CHAR16* name, const EFI_GUID* vendor, void** buffer, UINTN* size);

// The PCI Express configuration window.
inline constexpr UINT64 PCIE_CONFIG_BASE = 0xC0000000;
constexpr UINTN PciConfigAddress(UINTN bus, UINTN dev, UINTN func, UINTN reg) {
  return (bus << 20) + (dev << 15) + (func << 12) + reg;
}
// Reads `count` bytes at configuration address `address` with naturally aligned accesses.
// Returns: count.
UINTN PciConfigRead(UINTN address, UINTN count, void* buffer);
UINT8 PciConfigRead8(UINTN address);
UINT16 PciConfigRead16(UINTN address);
UINT32 PciConfigRead32(UINTN address);
void PciConfigWrite8(UINTN address, UINT8 value);
void PciConfigWrite16(UINTN address, UINT16 value);
void PciConfigWrite32(UINTN address, UINT32 value);

// Busy-waits on the ACPI PM timer (I/O port 0x1808, 24 bits at 3,579,545 Hz).
inline constexpr UINT16 PM_TIMER_PORT = 0x1808;
inline constexpr UINT64 PM_TIMER_FREQUENCY = 3579545;
UINTN MicroSecondDelay(UINTN microseconds);
void PmTimerWait(UINT64 ticks);
