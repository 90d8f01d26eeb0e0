// PLACEHOLDER until the Secure Boot decision and the measurement hand-off land: the notify
// registers nothing and the handlers let every image through.
#include "imageauth/AuthHandlers.h"

void VerifyStateReset() {}
void EFIAPI VerificationReadyNotify(EFI_EVENT, void*) {}
EFI_STATUS VerifyImageHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS MeasureImageHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN, BOOLEAN) { return EFI_SUCCESS; }
