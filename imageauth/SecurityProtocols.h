// The protocols ImageAuthDriver produces, as the firmware core calls them: the Security and
// Security2 architectural protocols (PI, DXE architectural protocols) and the deferred image
// load protocol (UEFI, image services). dxesim calls the driver through these records.
#pragma once

#include "support/uefi/DevicePath.h"

inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = {0xA46423E3, 0x4617, 0x49F1, {0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39}};
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = {0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}};
inline constexpr EFI_GUID EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID = {0x15853D7C, 0x3DDF, 0x43E0, {0xA1, 0xCB, 0xEB, 0xF8, 0x5B, 0x8F, 0x87, 0x2C}};

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FileAuthenticationState)(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                              const EFI_DEVICE_PATH_PROTOCOL* File);
};

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FileAuthentication)(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* File,
                                         void* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
};

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_STATUS(EFIAPI* GetImageInfo)(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                                   EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, void** Image, UINTN* ImageSize,
                                   BOOLEAN* BootOption);
};
