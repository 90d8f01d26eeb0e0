// The image entry point of ImageAuthDriver: the frame's start-up steps, then the entry routine.
#include "imageauth/ImageAuth.h"
#include "support/frame/Frame.h"

extern "C" EFI_STATUS EFIAPI ImageAuthDriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  FrameInit(systemTable);
  GetHobList();
  FrameLookupDxeServices();
  ImageAuthStartup();
  return ImageAuthEntry(imageHandle, systemTable);
}
