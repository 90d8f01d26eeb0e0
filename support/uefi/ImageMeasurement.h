// ImageMeasurementProtocol: the board component that measures loaded images and their disks
// into the TPM event log. The drivers call its first member, MeasurePeImage, and its third,
// MeasureDisk; the second keeps its slot.
#pragma once

#include "support/uefi/DevicePath.h"

inline constexpr EFI_GUID IMAGE_MEASUREMENT_PROTOCOL_GUID = {0x8C4C9A41, 0xBF56, 0x4627, {0x9E, 0x0A, 0xC8, 0x38, 0x6D, 0x66, 0x11, 0x5C}};
// PCD token: measure the boot disk even without the TPM 1.2 protocol.
inline constexpr UINTN PCD_TOKEN_MEASURE_DISK = 487;

struct IMAGE_MEASUREMENT_PROTOCOL {
  // (interface pointer or 0, image bytes, size, image address, image type (subsystem), reserved 0,
  // device path of the image or NULL).
  EFI_STATUS(EFIAPI* MeasurePeImage)(void* Interface, const void* ImageBuffer, UINTN ImageSize, UINT64 ImageAddress,
                                     UINT16 ImageType, UINTN Reserved, const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
  EFI_STATUS(EFIAPI* Reserved)(void);
  // Device path of the disk (ends where the partition would begin).
  EFI_STATUS(EFIAPI* MeasureDisk)(const EFI_DEVICE_PATH_PROTOCOL* DiskPath);
};
