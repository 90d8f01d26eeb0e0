// The image entry point of HotPlugPolicyDriver: the frame's start-up steps, then the entry routine.
#include "hotplug/HotPlug.h"
#include "support/frame/Frame.h"

extern "C" EFI_STATUS EFIAPI HotPlugPolicyDriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  FrameInit(systemTable);
  GetHobList();
  return HotPlugEntry(imageHandle, systemTable);
}
