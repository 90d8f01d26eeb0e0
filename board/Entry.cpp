// The image entry point of BoardInitDriver: the frame's start-up steps, then the entry routine.
#include "board/BoardInit.h"
#include "support/frame/Frame.h"

extern "C" EFI_STATUS EFIAPI BoardInitDriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  FrameInit(systemTable);
  BoardStateReset();
  GetHobList();
  BoardStartupRegistrations();
  FrameLookupDxeServices();
  return BoardInitEntry(imageHandle, systemTable);
}
