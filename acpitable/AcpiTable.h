// AcpiTableDriver: entry routine.
#pragma once

#include "support/uefi/SystemTable.h"

// Declares the driver's start routine and an EFIAPI entry with C linkage.
EFI_STATUS AcpiTableEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

extern "C" EFI_STATUS EFIAPI AcpiTableDriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
