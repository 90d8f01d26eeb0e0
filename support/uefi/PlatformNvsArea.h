// PlatformNvsAreaProtocol: the board's platform ACPI NVS data area, shared with its ASL code.
// The board driver uses only the first member, the area's address.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID PLATFORM_NVS_AREA_PROTOCOL_GUID = {0xC77AE556, 0x40A3, 0x41C0, {0xAC, 0xE6, 0x71, 0x43, 0x8C, 0x60, 0xF8, 0x71}};

struct PLATFORM_NVS_AREA_PROTOCOL {
  void* Area;  // the NVS area (ACPI NVS memory below 4 GiB)
};

// Byte offset in the NVS area of the 32-bit address of the power-management controller snapshot.
inline constexpr UINTN PLATFORM_NVS_PMC_SNAPSHOT_OFFSET = 2620;
