// EFI_BLOCK_IO2_PROTOCOL (UEFI, asynchronous media access): members in the standard's order.
#pragma once

#include "support/uefi/BlockIo.h"

inline constexpr EFI_GUID EFI_BLOCK_IO2_PROTOCOL_GUID = {0xA77B2472, 0xE282, 0x4E9F, {0xA2, 0x45, 0xC2, 0xC0, 0xE2, 0x7B, 0xBC, 0xC1}};

struct EFI_BLOCK_IO2_TOKEN {
  // With a NULL Event the request is carried out as blocking I/O; otherwise the event is signalled
  // on completion and TransactionStatus then holds the result.
  EFI_EVENT Event;
  EFI_STATUS TransactionStatus;
};

struct EFI_BLOCK_IO2_PROTOCOL {
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_STATUS(EFIAPI* Reset)(EFI_BLOCK_IO2_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // For a non-blocking request, a successful return only means it was queued, so Token and Buffer
  // must stay valid until the event fires.
  EFI_STATUS(EFIAPI* ReadBlocksEx)(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                   EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, void* Buffer);
  EFI_STATUS(EFIAPI* WriteBlocksEx)(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                    EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, void* Buffer);
  EFI_STATUS(EFIAPI* FlushBlocksEx)(EFI_BLOCK_IO2_PROTOCOL* This, EFI_BLOCK_IO2_TOKEN* Token);
};
