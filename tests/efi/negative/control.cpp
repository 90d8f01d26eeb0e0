// A well-formed image body: a large stack frame and a constant-initialised global.
#include "support/uefi/SystemTable.h"

namespace {
volatile UINT8 gSink;
}

extern "C" EFI_STATUS EFIAPI Entry(EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
  volatile UINT8 frame[9216];
  for (UINTN i = 0; i < sizeof frame; i += 512) frame[i] = static_cast<UINT8>(i);
  gSink = frame[512];
  return st == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
