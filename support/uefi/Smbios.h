// EFI_SMBIOS_PROTOCOL: the firmware's keeper of the SMBIOS structure table. Producers add
// structures (formatted area, then the string-set ended by a double NUL) and read them back.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {0x03583FF6, 0xCB36, 0x4940, {0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7}};
// Configuration-table entries of the 32-bit (2.1) and 64-bit (3.0) entry points.
inline constexpr EFI_GUID SMBIOS_TABLE_GUID = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID SMBIOS3_TABLE_GUID = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

using EFI_SMBIOS_HANDLE = UINT16;
using EFI_SMBIOS_TYPE = UINT8;

// Add with this handle: the protocol assigns a free one. GetNext from it: start of the table.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;
// A handle field that refers to nothing ("not provided").
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_NONE = 0xFFFF;

inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_BIOS_INFORMATION = 0;
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_PROCESSOR_INFORMATION = 4;
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_CACHE_INFORMATION = 7;
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_END_OF_TABLE = 127;

struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;  // of the formatted area, this header included
  EFI_SMBIOS_HANDLE Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

struct EFI_SMBIOS_PROTOCOL;

using EFI_SMBIOS_ADD = EFI_STATUS(EFIAPI*)(const EFI_SMBIOS_PROTOCOL* This, EFI_HANDLE ProducerHandle,
                                           EFI_SMBIOS_HANDLE* SmbiosHandle, EFI_SMBIOS_TABLE_HEADER* Record);
using EFI_SMBIOS_UPDATE_STRING = EFI_STATUS(EFIAPI*)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                                     UINTN* StringNumber, CHAR8* String);
using EFI_SMBIOS_REMOVE = EFI_STATUS(EFIAPI*)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE SmbiosHandle);
// Type may be NULL (every type); ProducerHandle may be NULL.
using EFI_SMBIOS_GET_NEXT = EFI_STATUS(EFIAPI*)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                                EFI_SMBIOS_TYPE* Type, EFI_SMBIOS_TABLE_HEADER** Record,
                                                EFI_HANDLE* ProducerHandle);

struct EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD Add;
  EFI_SMBIOS_UPDATE_STRING UpdateString;
  EFI_SMBIOS_REMOVE Remove;
  EFI_SMBIOS_GET_NEXT GetNext;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
