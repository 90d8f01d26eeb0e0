// Device path node header and the node types and sub-types the drivers read.
// Node layouts used only by the text converter live in support/devpath.
#pragma once

#include "support/uefi/UefiBase.h"

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little-endian, header included
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;

inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}
inline bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
