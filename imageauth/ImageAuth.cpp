// ImageAuthDriver start-up and the two security protocol entry points.
#include "imageauth/ImageAuth.h"
#include "imageauth/VerifyState.h"

#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"
#include "support/uefi/SmmReadyToLock.h"
#include "support/uefi/VerificationReady.h"

constinit ImageAuthState gImageAuth = {};

void ImageAuthStartup() {
  gImageAuth = ImageAuthState{};
  VerifyStateReset();
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL* File,
                                     void* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  const bool firmware = File != nullptr && FileBuffer != nullptr && ClassifyImageOrigin(File) == ORIGIN_FIRMWARE;
  if (File != nullptr && FileBuffer != nullptr && !firmware) {
    const EFI_STATUS status = DeferralCheck(File, BootPolicy);
    if (EFI_ERROR(status)) return status;
  }
  // Without the verifier that should be in the table, no image but the firmware's may run while
  // Secure Boot is on; with it off the verifier would have let every image through anyway.
  if (FileBuffer != nullptr && !firmware && gImageAuth.Handlers.VerifierLost && gVerify.SecureBootEnabled != 0)
    return EFI_ACCESS_DENIED;
  return DispatchAuthHandlers(AUTH_OP_VERIFY | AUTH_OP_DEFER | AUTH_OP_MEASURE | AUTH_OP_CONNECT, 0, File, FileBuffer,
                              FileSize, BootPolicy);
}

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File) {
  return DispatchAuthHandlers(AUTH_OP_AUTH_STATE, AuthenticationStatus, File, nullptr, 0, FALSE);
}

EFI_STATUS ImageAuthEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  LoadPlatformVolumeTable();
  StartVolumeTracking();
  RegisterAuthHandler(DevicePathPolicyHandler, AUTH_OP_VERIFY | AUTH_OP_CONNECT);

  // Only installations after this point trigger the Secure Boot state read: not signalled now.
  if (!EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VerificationReadyNotify, nullptr,
                                 &gImageAuth.VerificationReadyEvent)))
    bs->RegisterProtocolNotify(&VERIFICATION_READY_PROTOCOL_GUID, gImageAuth.VerificationReadyEvent,
                               &gImageAuth.VerificationReadyRegistration);

  RegisterAuthHandler(MeasureImageHandler, AUTH_OP_NEEDS_IMAGE | AUTH_OP_MEASURE);

  gImageAuth.Security2.FileAuthentication = FileAuthentication;
  gImageAuth.Security.FileAuthenticationState = FileAuthenticationState;
  bs->InstallMultipleProtocolInterfaces(&gImageAuth.SecurityHandle, &EFI_SECURITY2_ARCH_PROTOCOL_GUID,
                                        &gImageAuth.Security2, &EFI_SECURITY_ARCH_PROTOCOL_GUID, &gImageAuth.Security,
                                        nullptr);
  gImageAuth.DeferredImageLoad.GetImageInfo = GetImageInfo;
  bs->InstallProtocolInterface(&gImageAuth.DeferredImageLoadHandle, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID,
                               EFI_NATIVE_INTERFACE, &gImageAuth.DeferredImageLoad);

  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EndOfDxeNotify, nullptr, &EFI_END_OF_DXE_EVENT_GROUP_GUID,
                    &gImageAuth.EndOfDxeEvent);
  // Signalled once now, so that a ready-to-lock point already passed is judged too. The event is
  // kept before the signal: the notification may close it at once.
  if (!EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToLockNotify, nullptr,
                                 &gImageAuth.ReadyToLockEvent))) {
    if (EFI_ERROR(bs->RegisterProtocolNotify(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, gImageAuth.ReadyToLockEvent,
                                             &gImageAuth.ReadyToLockRegistration))) {
      bs->CloseEvent(gImageAuth.ReadyToLockEvent);
      gImageAuth.ReadyToLockEvent = nullptr;
    } else {
      bs->SignalEvent(gImageAuth.ReadyToLockEvent);
    }
  }
  return EFI_SUCCESS;
}
