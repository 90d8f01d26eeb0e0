// EFI_LOAD_FILE_PROTOCOL (UEFI, load file).
#pragma once

#include "support/uefi/DevicePath.h"

// The single member loads a file into the caller's buffer; BufferSize goes in as its capacity and
// returns the size used or needed.
inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID = {0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                               UINTN* BufferSize, void* Buffer);
};
