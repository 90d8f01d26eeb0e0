// BoardInitDriver: the start-up registrations, the entry routine, and the handlers they arm
// for the board's own jobs (the power-management controller snapshot, the configuration
// window's runtime mapping, the DIMM population prompt, the security event measurement, the S3
// register save hook, graphics aperture caching, the host-router security query).
#pragma once

#include "board/BoardGuids.h"
#include "support/uefi/S3SaveState.h"
#include "support/uefi/SystemTable.h"

// The image's board state, value-initialised at entry.
struct BoardInitState {
  EFI_S3_SAVE_STATE_PROTOCOL* S3SaveState;  // start-up step 1
  void* FviRegistration;                    // RegisterProtocolNotify keys
  void* NetworkRegistration;
  void* GraphicsRegistration;
  void* ApertureRegistration;
  void* DimmPromptRegistration;
  EFI_STATUS SetupStatus;  // the status of the Setup read (entry step 2)
  BOOLEAN S3Saved;         // the S3 save hook's once-flag
};
extern BoardInitState gBoard;

// Value-initialises the state of every part of the driver (a fresh load).
void BoardStateReset();

// Start-up steps run by the frame before the entry routine: registrations that must see
// protocols appear from the very start.
void BoardStartupRegistrations();

// The driver entry routine. Returns EFI_SUCCESS once its registrations are made, whatever the
// Setup read returned: an error would let the core unload an image whose events still point
// into it.
EFI_STATUS BoardInitEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

extern "C" EFI_STATUS EFIAPI BoardInitDriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// ---- Entry work (PmcSnapshot.cpp, RuntimeMapping.cpp).

// The power-management controller register block and its command mailbox.
inline constexpr UINT64 PMC_MAILBOX_BASE = 0xFE000000;
inline constexpr UINT64 PMC_COMMAND = 0x00, PMC_STATUS = 0x04, PMC_REQUEST = 0x80, PMC_RESPONSE = 0x90;
inline constexpr UINT32 PMC_COMMAND_READ_REGISTER = 0x000020A0;
inline constexpr UINT32 PMC_STATUS_BUSY = 0x1, PMC_STATUS_ERROR = 0x2;
inline constexpr UINTN PMC_MAILBOX_WAITS = 100001;  // 10 us apart
inline constexpr UINTN PMC_SNAPSHOT_VALUES = 48;

// Reads one controller register through the mailbox.
// Returns: EFI_SUCCESS with *value (the response at 0x90), EFI_DEVICE_ERROR (error bit) or
// EFI_TIMEOUT (still busy after the last wait).
EFI_STATUS PmcMailboxRead(UINT32 registerOffset, UINT32* value);
// The controller register of snapshot value i (0 to 47): eight groups of six, 0x30 apart.
constexpr UINT32 PmcSnapshotRegister(UINTN i) { return static_cast<UINT32>(0x1000 + (i / 6) * 0x30 + (i % 6) * 4); }
// Entry step 5: the snapshot page, published through the platform NVS area.
void PmcSnapshot();
// Entry step 10: the PCI Express configuration window marked for runtime mapping.
void ConfigWindowRuntimeMapping();

// ---- Handlers (DimmPrompt.cpp, SecurityEvent.cpp, S3Save.cpp, ApertureCache.cpp).

void EFIAPI DimmPopulationPrompt(EFI_EVENT event, void* context);
void EFIAPI S3RegisterSaveHook(EFI_EVENT event, void* context);
void EFIAPI ApertureCachingNotify(EFI_EVENT event, void* context);
