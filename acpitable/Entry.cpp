// The image entry point of AcpiTableDriver. It has no start-up steps before its entry routine.
#include "acpitable/AcpiTable.h"
#include "support/frame/Frame.h"

extern "C" EFI_STATUS EFIAPI AcpiTableDriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  FrameInit(systemTable);
  return AcpiTableEntry(imageHandle, systemTable);
}
