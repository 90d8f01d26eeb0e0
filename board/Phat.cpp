// PLACEHOLDER until the platform health table lands: the handlers do nothing.
#include "board/BoardParts.h"

void PhatStateReset() {}
void EFIAPI PhatReadyToBoot(EFI_EVENT, void*) {}
void EFIAPI ConvertErrorRecordPointer(EFI_EVENT, void*) {}
EFI_STATUS EFIAPI PhatStatusCodeListener(UINT32, UINT32, UINT32, EFI_GUID*, void*) { return EFI_SUCCESS; }
