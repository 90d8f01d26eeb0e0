// EFI_ACPI_SDT_PROTOCOL: the PI interface through which firmware components list installed ACPI
// tables, hear of new ones, and read and patch the AML inside them. Written from the public PI
// definitions (volume 5, ACPI system description table protocol).
#pragma once

#include "support/uefi/UefiBase.h"

// EB97088E-CFDF-49C6-BE4B-D906A5B20E86
inline constexpr EFI_GUID EFI_ACPI_SDT_PROTOCOL_GUID = {
    0xEB97088E, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86}};

using EFI_ACPI_TABLE_VERSION = UINT32;
// Versions are single bits, so a set of them fits in one value: 1.0B and 2.0 together are 0x6.
// NONE is bit 0, not zero.
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_NONE = 1u << 0;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_1_0B = 1u << 1;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_2_0 = 1u << 2;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_3_0 = 1u << 3;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_4_0 = 1u << 4;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_5_0 = 1u << 5;

using EFI_ACPI_HANDLE = void*;

using EFI_ACPI_DATA_TYPE = UINT32;
// Unlike the versions, these are consecutive codes to compare for equality, not bits to combine.
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_NONE = 0;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_OPCODE = 1;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_NAME_STRING = 2;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_OP = 3;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_UINT = 4;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_STRING = 5;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_CHILD = 6;

// The common 36-byte header of every ACPI system description table.
#pragma pack(push, 1)
struct EFI_ACPI_SDT_HEADER {
  UINT32 Signature;
  // Counts the whole table, these 36 bytes included; the body handle's extent is Length - 36.
  UINT32 Length;
  UINT8 Revision;
  // Chosen so that all Length bytes add up to 0 modulo 256: if the others sum to 0xF0, it is 0x10.
  UINT8 Checksum;
  // Fixed width without a guaranteed terminator: "ABCDEF" fills all six bytes, so compare by
  // length and not as a C string.
  CHAR8 OemId[6];
  CHAR8 OemTableId[8];
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_SDT_HEADER) == 36);

using EFI_ACPI_NOTIFICATION_FN = EFI_STATUS(EFIAPI*)(EFI_ACPI_SDT_HEADER* Table, EFI_ACPI_TABLE_VERSION Version,
                                                     UINTN TableKey);

// Callers reach the functions through their position in this struct, so the member order and
// signatures are binary interface and must not change.
struct EFI_ACPI_SDT_PROTOCOL {
  EFI_ACPI_TABLE_VERSION AcpiVersion;
  EFI_STATUS(EFIAPI* GetAcpiTable)(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                                   UINTN* TableKey);
  EFI_STATUS(EFIAPI* RegisterNotify)(BOOLEAN Register, EFI_ACPI_NOTIFICATION_FN Notification);
  EFI_STATUS(EFIAPI* Open)(void* Buffer, EFI_ACPI_HANDLE* Handle);
  EFI_STATUS(EFIAPI* OpenSdt)(UINTN TableKey, EFI_ACPI_HANDLE* Handle);
  // After a SetOption, closing the handle is what brings the table checksum up to date.
  EFI_STATUS(EFIAPI* Close)(EFI_ACPI_HANDLE Handle);
  EFI_STATUS(EFIAPI* GetChild)(EFI_ACPI_HANDLE ParentHandle, EFI_ACPI_HANDLE* Handle);
  // Index 0 is the opcode and operands count from 1: for Name (GBL0, 0x05), index 1 is the name
  // and index 2 the value object.
  EFI_STATUS(EFIAPI* GetOption)(EFI_ACPI_HANDLE Handle, UINTN Index, EFI_ACPI_DATA_TYPE* DataType, const void** Data,
                                UINTN* DataSize);
  // Data longer than the operand is refused with EFI_BAD_BUFFER_SIZE, so a patch cannot grow an
  // object.
  EFI_STATUS(EFIAPI* SetOption)(EFI_ACPI_HANDLE Handle, UINTN Index, const void* Data, UINTN DataSize);
  // A well-formed path that names nothing still returns EFI_SUCCESS, with a null HandleOut, so
  // check the handle as well as the status.
  EFI_STATUS(EFIAPI* FindPath)(EFI_ACPI_HANDLE HandleIn, void* AcpiPath, EFI_ACPI_HANDLE* HandleOut);
};
