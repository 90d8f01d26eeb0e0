#include "imageauth/DevicePathCopy.h"

#include "support/frame/Frame.h"

UINTN DevicePathValidSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return 0;
  const UINTN start = reinterpret_cast<UINTN>(path);
  // The room left below the top of the address range, less the 4 bytes kept free there.
  const UINTN room = ~static_cast<UINTN>(0) - start;
  if (room < 4) return 0;
  UINTN size = 0;
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  for (;;) {
    const UINTN length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    if (length > room - 4 - size) return 0;
    if (IsDevicePathEnd(node)) return length == sizeof(EFI_DEVICE_PATH_PROTOCOL) ? size + length : 0;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      const auto* bytes = reinterpret_cast<const UINT8*>(node);
      if (length < 6 || bytes[length - 2] != 0 || bytes[length - 1] != 0) return 0;
    }
    size += length;
    node = NextDevicePathNode(node);
  }
}

EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINTN size = DevicePathValidSize(path);
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocateCopy(size, path));
}
