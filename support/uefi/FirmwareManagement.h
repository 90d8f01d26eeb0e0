// EFI_FIRMWARE_MANAGEMENT_PROTOCOL and its image descriptor, and the capsule result variables
// that the capsule update process leaves under the capsule report GUID.
#pragma once

#include <stddef.h>

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID = {0x86C77A67, 0x0B97, 0x4633, {0xA1, 0x87, 0x49, 0x10, 0x4D, 0x06, 0x85, 0xC7}};

// One image a firmware management instance can update (descriptor version 4, natural alignment).
struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  UINT8 ImageIndex;
  EFI_GUID ImageTypeId;
  UINT64 ImageId;
  CHAR16* ImageIdName;
  UINT32 Version;
  CHAR16* VersionName;
  UINTN Size;
  UINT64 AttributesSupported;
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  UINT32 LowestSupportedImageVersion;
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
  UINT64 HardwareInstance;
  void* Dependencies;
};
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) == 4);
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 120);
inline constexpr UINT32 EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION = 4;
inline constexpr UINTN FMP_DESCRIPTOR_IMAGE_TYPE_OFFSET = 4;

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL;
using EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS = EFI_STATUS(EFIAPI*)(UINTN Completion);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  // *PackageVersionName is a pool buffer the caller frees; the names inside the descriptors stay
  // the instance's.
  EFI_STATUS(EFIAPI* GetImageInfo)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINTN* ImageInfoSize,
                                   EFI_FIRMWARE_IMAGE_DESCRIPTOR* ImageInfo, UINT32* DescriptorVersion,
                                   UINT8* DescriptorCount, UINTN* DescriptorSize, UINT32* PackageVersion,
                                   CHAR16** PackageVersionName);
  EFI_STATUS(EFIAPI* GetImage)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINT8 ImageIndex, void* Image, UINTN* ImageSize);
  EFI_STATUS(EFIAPI* SetImage)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINT8 ImageIndex, const void* Image,
                               UINTN ImageSize, const void* VendorCode,
                               EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16** AbortReason);
  EFI_STATUS(EFIAPI* CheckImage)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINT8 ImageIndex, const void* Image,
                                 UINTN ImageSize, UINT32* ImageUpdatable);
  EFI_STATUS(EFIAPI* GetPackageInfo)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINT32* PackageVersion,
                                     CHAR16** PackageVersionName, UINT32* PackageVersionNameMaxLen,
                                     UINT64* AttributesSupported, UINT64* AttributesSetting);
  EFI_STATUS(EFIAPI* SetPackageInfo)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, const void* Image, UINTN ImageSize,
                                     const void* VendorCode, UINT32 PackageVersion, const CHAR16* PackageVersionName);
};

// Capsule result variables: "Capsule0000", "Capsule0001", ... and "CapsuleLast" (the name of the
// last one written) under the capsule report GUID.
inline constexpr EFI_GUID EFI_CAPSULE_REPORT_GUID = {0x39B68C46, 0xF7FB, 0x441B, {0xB6, 0xEC, 0x16, 0xB0, 0xF6, 0x98, 0x21, 0xF3}};
// The capsule GUID of a firmware management capsule (the result then carries the FMP part).
inline constexpr EFI_GUID EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID = {0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}};

// Capsule result variable: header {total size (4), reserved (4), capsule GUID (16), processing
// time (EFI_TIME, 16), capsule status (EFI_STATUS, 8)}, then for a firmware management capsule
// {version (2), payload index (1), update image index (1), update image type GUID (16), file
// name and target (UTF-16)}.
inline constexpr UINTN CAPSULE_RESULT_GUID_OFFSET = 8;
inline constexpr UINTN CAPSULE_RESULT_TIME_OFFSET = 24;
inline constexpr UINTN CAPSULE_RESULT_STATUS_OFFSET = 40;
inline constexpr UINTN CAPSULE_RESULT_HEADER_SIZE = 48;
inline constexpr UINTN CAPSULE_RESULT_FMP_IMAGE_TYPE_OFFSET = 52;
inline constexpr UINTN CAPSULE_RESULT_FMP_MIN_SIZE = 68;  // through the update image type GUID
