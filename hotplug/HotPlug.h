// HotPlugPolicyDriver: entry routine.
#pragma once

#include "support/uefi/SystemTable.h"

// Fails only when pool runs out, and then installs nothing.
EFI_STATUS HotPlugEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Runs FrameInit first, because HotPlugEntry calls services through gFrame.
extern "C" EFI_STATUS EFIAPI HotPlugPolicyDriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
