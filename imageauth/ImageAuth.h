// ImageAuthDriver: start-up, the security protocol entry points, the handler table, image origin,
// trusted volumes and the deferred image list. All mutable state of this side of the driver lives
// in gImageAuth, value-initialised at entry.
#pragma once

#include "imageauth/AuthHandlers.h"
#include "imageauth/SecurityProtocols.h"
#include "support/uefi/DevicePathPolicy.h"
#include "support/uefi/StatusCode.h"
#include "support/uefi/SystemTable.h"

struct AuthHandlerEntry {
  UINT32 Mask;
  AUTH_HANDLER Handler;
};

// Non-measuring handlers in registration order, then the measuring handlers in registration order.
struct AuthHandlerTable {
  AuthHandlerEntry* Entries;
  UINT32 Count;
  UINT32 Capacity;
  UINT32 MeasuringCount;
  BOOLEAN VerifierLost;  // an image verifier could not be registered: fail closed
};
inline constexpr UINT32 AUTH_HANDLER_TABLE_GROWTH = 16;

struct DeferredImageEntry {
  EFI_DEVICE_PATH_PROTOCOL* ImageDevicePath;  // the driver's own copy
  UINTN PathSize;                             // its size, end node included
  BOOLEAN BootOption;
  BOOLEAN Loaded;
};

struct DeferredImageList {
  DeferredImageEntry* Entries;
  UINTN Count;
};

struct TrustedVolumeList {
  EFI_HANDLE* Handles;
  UINTN Count;
  UINTN Capacity;
};
inline constexpr UINTN TRUSTED_VOLUME_LIST_GROWTH = 10;

// The platform's description of its own firmware volumes: the entries of each record, packed.
struct PlatformVolumeTable {
  UINT8* Entries;
  UINTN Count;
  UINT32 EntrySize;
};

// PlatformVolumeTable layout (a GUID HOB, or a configuration table holding a copy of it).
inline constexpr EFI_GUID PLATFORM_VOLUME_TABLE_GUID = {0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};
inline constexpr UINTN PVT_LENGTH_OFFSET = 2;        // UINT16, the whole table
inline constexpr UINTN PVT_ENTRY_SIZE_OFFSET = 28;   // UINT32
inline constexpr UINTN PVT_STRIDE_OFFSET = 32;       // UINT32
inline constexpr UINTN PVT_RECORDS_OFFSET = 40;
inline constexpr UINTN PVT_RECORD_PREFIX = 8;        // before each record's entry
inline constexpr UINTN PVT_ENTRY_NAME_OFFSET = 0;    // EFI_GUID
inline constexpr UINTN PVT_ENTRY_BASE_OFFSET = 16;   // UINT64
inline constexpr UINTN PVT_ENTRY_LENGTH_OFFSET = 28; // UINT32
inline constexpr UINTN PVT_ENTRY_ATTRIBUTES_OFFSET = 36;  // UINT32
inline constexpr UINTN PVT_MIN_ENTRY_SIZE = 40;
inline constexpr UINT32 VOLUME_ATTR_TRUSTED = 0x200;

// Parent chains (FVB ParentHandle, HOB parents) deeper than this are not trusted: a volume that
// names itself, or a cycle, would otherwise recurse for ever.
inline constexpr UINTN TRUSTED_VOLUME_MAX_DEPTH = 8;

inline constexpr EFI_GUID IMAGE_AUTH_CALLER_ID = {0xF80697E9, 0x7FD6, 0x4665, {0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC}};
inline constexpr EFI_GUID FIRMWARE_LOAD_FILE_VENDOR_GUID = {0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};

// The ready-to-lock halt: an image of non-firmware origin got through after End of DXE.
inline constexpr UINT32 READY_TO_LOCK_HALT_CODE_TYPE = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
inline constexpr UINT32 READY_TO_LOCK_HALT_CODE_VALUE = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

struct ImageAuthState {
  AuthHandlerTable Handlers;
  DEVICE_PATH_POLICY_PROTOCOL* DevicePathPolicy;  // found on first use

  EFI_SECURITY_ARCH_PROTOCOL Security;
  EFI_SECURITY2_ARCH_PROTOCOL Security2;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL DeferredImageLoad;
  EFI_HANDLE SecurityHandle;
  EFI_HANDLE DeferredImageLoadHandle;

  EFI_EVENT VerificationReadyEvent;
  void* VerificationReadyRegistration;

  DeferredImageList Deferred;
  BOOLEAN EndOfDxeReached;
  BOOLEAN ImageLoadedAfterEndOfDxe;
  EFI_EVENT EndOfDxeEvent;
  EFI_EVENT ReadyToLockEvent;
  void* ReadyToLockRegistration;
  EFI_STATUS_CODE_RUNTIME_PROTOCOL* StatusCode;  // found on first use

  PlatformVolumeTable VolumeTable;
  TrustedVolumeList TrustedVolumes;
  EFI_EVENT VolumeNotifyEvent;
  void* VolumeNotifyRegistration;
  BOOLEAN InstalledVolumesExamined;  // the volumes there before the registration
  EFI_EVENT ReadyToBootEvent;
};

extern ImageAuthState gImageAuth;

// The driver's own start-up step, run by the frame before the entry routine: a fresh state.
void ImageAuthStartup();
// Installs the protocols and notifications. Returns: EFI_SUCCESS.
EFI_STATUS ImageAuthEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

extern "C" EFI_STATUS EFIAPI ImageAuthDriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// ---- Handler dispatch.
// Returns: EFI_INVALID_PARAMETER when File and FileBuffer are both NULL; the first error a
// handler returns; else EFI_SUCCESS.
EFI_STATUS DispatchAuthHandlers(UINT32 operation, UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file,
                                void* fileBuffer, UINTN fileSize, BOOLEAN bootPolicy);
// EFI_SECURITY_VIOLATION when DevicePathPolicyProtocol blocks the path, else EFI_SUCCESS.
EFI_STATUS DevicePathPolicyHandler(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file, void* fileBuffer,
                                   UINTN fileSize, BOOLEAN bootPolicy);
EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* File,
                                     void* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File);

// ---- Deferred images.
// Before End of DXE: refuses (EFI_ACCESS_DENIED) and queues the image once. After: EFI_SUCCESS,
// marks a queued image Loaded and records that an image got through.
EFI_STATUS DeferralCheck(const EFI_DEVICE_PATH_PROTOCOL* file, BOOLEAN bootPolicy);
EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, void** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption);
void EFIAPI EndOfDxeNotify(EFI_EVENT event, void* context);
void EFIAPI ReadyToLockNotify(EFI_EVENT event, void* context);

// ---- Trusted volumes.
void LoadPlatformVolumeTable();
void StartVolumeTracking();
bool IsTrustedVolume(EFI_HANDLE handle);
bool InTrustedVolumeList(EFI_HANDLE handle);
void EFIAPI VolumeInstalledNotify(EFI_EVENT event, void* context);
void EFIAPI VolumeReadyToBootNotify(EFI_EVENT event, void* context);
