// The configuration tables ImageAuthDriver publishes, as their readers (the OS, dxesim) see them.
#pragma once

#include "support/uefi/ImageSecurityDatabase.h"

// The image execution information table (EFI_IMAGE_EXECUTION_INFO_TABLE), installed under
// EFI_IMAGE_SECURITY_DATABASE_GUID in EfiRuntimeServicesData pool: NumberOfImages (UINTN), then
// that many entries packed back to back without alignment, each
//   Action (UINT32), InfoSize (UINT32: the whole entry), Name (UTF-16 with its NUL),
//   DevicePath (end node included), Signature (an EFI_SIGNATURE_LIST or nothing).
inline constexpr UINTN IMAGE_EXECUTION_TABLE_HEADER_SIZE = 8;
inline constexpr UINTN IMAGE_EXECUTION_INFO_HEADER_SIZE = 8;

// DbAuthorityRecord: 8 bytes, UINT32 offset and UINT32 size of the "db" entry (EFI_SIGNATURE_DATA,
// offset from the first byte of the "db" data) that authorised the most recently accepted image;
// zeros when that image was accepted without a "db" certificate.
inline constexpr EFI_GUID DB_AUTHORITY_RECORD_GUID = {0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};
inline constexpr UINTN DB_AUTHORITY_RECORD_SIZE = 8;
