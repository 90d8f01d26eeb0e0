// EFI_FIRMWARE_VOLUME2_PROTOCOL (PI, DXE firmware volume): members in the standard's order. The
// image authorisation driver only locates it (its presence on a handle marks a firmware volume);
// the member types are kept opaque where no driver calls them.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

using EFI_FV_ATTRIBUTES = UINT64;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  EFI_STATUS(EFIAPI* SetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  void* ReadFile;
  void* ReadSection;
  void* WriteFile;
  void* GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  void* GetInfo;
  void* SetInfo;
};
