// Sizes and copies of device paths handed in by the image loader (outside data). A path is
// invalid when a node is shorter than 4 bytes, when its size would run within 4 bytes of the top
// of the address range, when a file-path node does not end in a NUL CHAR16, or when its end node
// is not exactly 4 bytes long. The walk never reads past the end node.
#pragma once

#include "support/uefi/DevicePath.h"

// The size of a valid path, end node included; 0 for an invalid or NULL path.
UINTN DevicePathValidSize(const EFI_DEVICE_PATH_PROTOCOL* path);
// A pool copy of a valid path; NULL for an invalid or NULL path, or when the allocation fails.
EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);

inline const EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) +
                                                           DevicePathNodeLength(node));
}
