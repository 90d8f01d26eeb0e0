// The seam between the driver's start-up and dispatch (ImageAuth.cpp: the handler table, image
// origin, trusted volumes, deferred images) and the Secure Boot decision and measurement
// hand-off that run as handlers in that table (Verify.cpp and the files beside it).
#pragma once

#include "support/uefi/DevicePath.h"
#include "support/uefi/SystemTable.h"

// A handler in the table: (AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy).
// File and FileBuffer may each be NULL.
using AUTH_HANDLER = EFI_STATUS (*)(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File,
                                    void* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Mask and operation bits of the handler table.
inline constexpr UINT32 AUTH_OP_VERIFY = 0x00000001;
inline constexpr UINT32 AUTH_OP_DEFER = 0x00000002;
inline constexpr UINT32 AUTH_OP_MEASURE = 0x00000004;
inline constexpr UINT32 AUTH_OP_CONNECT = 0x00000008;
inline constexpr UINT32 AUTH_OP_AUTH_STATE = 0x00000010;
inline constexpr UINT32 AUTH_OP_NEEDS_IMAGE = 0x80000000;

// Where an image came from, judged from its device path alone.
enum ImageOrigin : UINT32 {
  ORIGIN_UNRECOGNISED = 0,
  ORIGIN_FIRMWARE = 1,
  ORIGIN_OPTION_ROM = 2,
  ORIGIN_REMOVABLE_MEDIA = 3,
  ORIGIN_FIXED_MEDIA = 4,
};

// ---- Provided by the start-up and dispatch side.

// Adds a handler; measuring handlers always stay last. Returns: EFI_SUCCESS, or
// EFI_OUT_OF_RESOURCES when the table cannot grow (the handler is not registered). While the
// registration of an image verifier (AUTH_OP_VERIFY with AUTH_OP_NEEDS_IMAGE) has failed and
// none has been registered since, Security2 refuses every image not of firmware origin while
// Secure Boot is on.
EFI_STATUS RegisterAuthHandler(AUTH_HANDLER handler, UINT32 mask);
ImageOrigin ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* file);

// ---- Provided by the decision and measurement side.

void VerifyStateReset();  // value-initialises that side's state (a fresh load)
// Notify function (TPL_CALLBACK) of VerificationReadyProtocol installations: reads the Secure
// Boot state and registers VerifyImageHandler (mask 0x80000001).
void EFIAPI VerificationReadyNotify(EFI_EVENT event, void* context);
EFI_STATUS VerifyImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, void* FileBuffer,
                              UINTN FileSize, BOOLEAN BootPolicy);
// Registered at start-up with mask 0x80000004.
EFI_STATUS MeasureImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, void* FileBuffer,
                               UINTN FileSize, BOOLEAN BootPolicy);
