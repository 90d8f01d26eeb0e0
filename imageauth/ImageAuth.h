// ImageAuthDriver: start-up and entry routine.
#pragma once

#include "support/uefi/SystemTable.h"

// The driver's own start-up step, run by the frame before the entry routine.
void ImageAuthStartup();

EFI_STATUS ImageAuthEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

extern "C" EFI_STATUS EFIAPI ImageAuthDriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
