// Base UEFI types: fixed-width integers, EFIAPI, EFI_STATUS and its values, EFI_GUID.
// Written from the public UEFI 2.x definitions. Driver code includes only freestanding headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fixes the widths, calling convention and status encoding that the protocol headers and driver
// code share with the firmware. EFIAPI selects the Microsoft x64 convention even where the
// compiler defaults to System V, so both function pointers and callbacks need it or arguments land
// in the wrong registers. Statuses split on the top bit into errors and non-errors, GUIDs name
// protocols and are compared by content, and the remaining helpers are constants or pure functions
// without shared state.
#define EFIAPI __attribute__((ms_abi))

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT8 = int8_t;
using INT16 = int16_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uint64_t;  // x86-64 only: 64 bits on both builds (long is 32 bits on the efi target)
using INTN = int64_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;
using EFI_LBA = UINT64;

// BOOLEAN is a plain byte, not bool, so it can hold values other than 0 and 1. Testing against
// FALSE accepts every nonzero value; comparing with TRUE does not.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

inline constexpr UINTN EFI_ERROR_BIT = 0x8000000000000000ULL;
// Sets the top bit and keeps the code below it: 14 becomes 0x800000000000000E.
constexpr EFI_STATUS EfiErrorCode(UINTN n) { return EFI_ERROR_BIT | n; }
// True for errors only. Warnings have the top bit clear and pass as non-errors, so code that must
// reject them too compares with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErrorCode(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErrorCode(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErrorCode(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErrorCode(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErrorCode(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiErrorCode(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErrorCode(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErrorCode(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErrorCode(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErrorCode(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErrorCode(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiErrorCode(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErrorCode(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiErrorCode(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErrorCode(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErrorCode(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiErrorCode(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiErrorCode(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiErrorCode(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErrorCode(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiErrorCode(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErrorCode(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErrorCode(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErrorCode(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErrorCode(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErrorCode(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiErrorCode(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErrorCode(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiErrorCode(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiErrorCode(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiErrorCode(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EfiErrorCode(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EfiErrorCode(35);

// Warnings reuse the small numbers of the error codes without the top bit: 5 is
// EFI_WARN_STALE_DATA, while 0x8000000000000005 is EFI_BUFFER_TOO_SMALL. Compare whole values,
// never just the low part.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// 128-bit GUID in the UEFI byte order (first three fields little-endian).
struct EFI_GUID {
  // On little-endian x86-64, a Data1 of 0xF541796D is stored as 6D 79 41 F5, while the Data4 bytes
  // stay in written order.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Two GUIDs are equal when both 64-bit halves are equal.
inline bool CompareGuid(const EFI_GUID* a, const EFI_GUID* b) {
  UINT64 a0, a1, b0, b1;
  // EFI_GUID is only guaranteed 4-byte alignment, so the halves are copied out rather than read
  // through a UINT64 pointer. Neither argument is checked for null.
  __builtin_memcpy(&a0, a, 8);
  __builtin_memcpy(&a1, reinterpret_cast<const UINT8*>(a) + 8, 8);
  __builtin_memcpy(&b0, b, 8);
  __builtin_memcpy(&b1, reinterpret_cast<const UINT8*>(b) + 8, 8);
  return a0 == b0 && a1 == b1;
}

// Task priority levels.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
// A larger number means higher priority: a notify function at TPL_NOTIFY can interrupt code
// running at TPL_CALLBACK, but not the reverse.
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Signature helpers for private records ("STAE", "EAML", ...): the first character in the low byte.
constexpr UINT32 Signature32(char a, char b, char c, char d) {
  // Going through UINT8 first stops a negative char from sign-extending over the other bytes, and
  // widening before the shift keeps the top byte out of the sign bit of an int. 'S','T','A','E'
  // gives 0x45415453, which reads as STAE in a little-endian memory dump.
  return static_cast<UINT32>(static_cast<UINT8>(a)) | (static_cast<UINT32>(static_cast<UINT8>(b)) << 8) |
         (static_cast<UINT32>(static_cast<UINT8>(c)) << 16) | (static_cast<UINT32>(static_cast<UINT8>(d)) << 24);
}
