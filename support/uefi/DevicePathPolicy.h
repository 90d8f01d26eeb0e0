// DevicePathPolicyProtocol: the board component that may block images by device path. Only its
// second member is called: (interface, device path, out result); EFI_SUCCESS with a result of 1
// means that the device path is blocked.
#pragma once

#include "support/uefi/DevicePath.h"

inline constexpr EFI_GUID DEVICE_PATH_POLICY_PROTOCOL_GUID = {0x38D65EC3, 0x8F39, 0x4660, {0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75}};
inline constexpr UINT32 DEVICE_PATH_POLICY_BLOCKED = 1;

struct DEVICE_PATH_POLICY_PROTOCOL {
  void* Reserved;
  EFI_STATUS(EFIAPI* CheckDevicePath)(DEVICE_PATH_POLICY_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                      UINT32* Result);
};
