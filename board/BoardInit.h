// BoardInitDriver: board start-up registrations and entry routine.
#pragma once

#include "support/uefi/SystemTable.h"

// Start-up step run by the frame before the entry routine: registrations that must see
// protocols appear from the very start.
void BoardStartupRegistrations();

// The driver entry routine.
EFI_STATUS BoardInitEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

extern "C" EFI_STATUS EFIAPI BoardInitDriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
