// EFI_BLOCK_IO_PROTOCOL (UEFI, media access): members in the standard's order, and the media
// record that EFI_BLOCK_IO2_PROTOCOL shares.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Not packed: the five one-byte flags end at offset 9, and padding puts BlockSize at offset 12.
struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  // This is the address of the last block, not a count: 2047 with 512-byte blocks means 2048
  // blocks, or 1 MiB.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_STATUS(EFIAPI* Reset)(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // Lba counts blocks but BufferSize counts bytes and must be a multiple of BlockSize. MediaId
  // lets the driver reject a request made for media since replaced.
  EFI_STATUS(EFIAPI* ReadBlocks)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                 void* Buffer);
  EFI_STATUS(EFIAPI* WriteBlocks)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  void* Buffer);
  EFI_STATUS(EFIAPI* FlushBlocks)(EFI_BLOCK_IO_PROTOCOL* This);
};
