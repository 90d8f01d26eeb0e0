// PI hand-off block (HOB) headers the drivers read.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
inline constexpr UINT16 EFI_HOB_TYPE_FV3 = 0x000C;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // Data follows at offset 24.
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);

struct EFI_HOB_FIRMWARE_VOLUME2 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 56);

struct EFI_HOB_FIRMWARE_VOLUME3 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT32 AuthenticationStatus;
  BOOLEAN ExtractedFv;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME3) == 64);
