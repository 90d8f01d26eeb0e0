// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL (PI, firmware volume block): members in the standard's
// order, and the firmware volume header fields the drivers read.
#pragma once

#include "support/uefi/UefiBase.h"

// A caller passes the interface itself as This and addresses storage by an LBA plus a byte offset
// inside that block. The offset and signature constants at the end let a driver recognise and
// measure a volume from the raw bytes of its header, with no header struct.
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID = {0x8F644FA9, 0xE850, 0x4DB1, {0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4}};

using EFI_FVB_ATTRIBUTES_2 = UINT32;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetAttributes)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2* Attributes);
  EFI_STATUS(EFIAPI* SetAttributes)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2* Attributes);
  EFI_STATUS(EFIAPI* GetPhysicalAddress)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* Address);
  EFI_STATUS(EFIAPI* GetBlockSize)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN* BlockSize,
                                   UINTN* NumberOfBlocks);
  // NumBytes goes in as the length wanted and comes back as the count moved, so set it again
  // before another call.
  EFI_STATUS(EFIAPI* Read)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN* NumBytes,
                           UINT8* Buffer);
  EFI_STATUS(EFIAPI* Write)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN* NumBytes,
                            UINT8* Buffer);
  // The variable arguments are pairs of EFI_LBA and UINTN block count, closed by the LBA list
  // terminator.
  EFI_STATUS(EFIAPI* EraseBlocks)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...);
  EFI_HANDLE ParentHandle;
};

// EFI_FIRMWARE_VOLUME_HEADER: the fields before the block map.
inline constexpr UINTN FV_HEADER_FV_LENGTH_OFFSET = 32;  // UINT64
inline constexpr UINTN FV_HEADER_SIGNATURE_OFFSET = 40;  // UINT32 "_FVH"
inline constexpr UINT32 EFI_FVH_SIGNATURE = Signature32('_', 'F', 'V', 'H');
