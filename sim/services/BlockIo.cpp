/*
 * Models a disk in memory behind two UEFI block protocols. Calls through either protocol recover
 * the shared State from the record they were given and end in Transfer, which checks the request
 * against the media record and copies to or from one byte vector. The Block I/O 2 functions then
 * pass the result through Complete, which deals with the caller's token. Media and Blocks expose
 * the live state, so a change made through them takes effect on the next request.
 */
#include "sim/services/BlockIo.h"

#include <cstring>

namespace sim {

// Lives on the heap behind state_, so the addresses stored in the protocol records stay valid for
// the life of the BlockIo. In io and io2 the owner must stay directly behind the protocol, because
// StateOf finds it by offset.
struct BlockIo::State {
  struct {
    EFI_BLOCK_IO_PROTOCOL protocol;
    State* owner;
  } io{};
  struct {
    EFI_BLOCK_IO2_PROTOCOL protocol;
    State* owner;
  } io2{};
  EFI_BLOCK_IO_MEDIA media{};
  std::vector<uint8_t> blocks;
  Platform* platform = nullptr;
};

namespace {

// Each protocol record is followed by its owner's address.
BlockIo::State* StateOf(void* protocol, size_t size) {
  // The owner sits exactly sizeof(protocol) bytes in: the protocol itself holds pointers, so its
  // size is already a multiple of pointer alignment and no padding comes between.
  BlockIo::State* owner;
  std::memcpy(&owner, static_cast<uint8_t*>(protocol) + size, sizeof owner);
  return owner;
}
BlockIo::State* StateOf(EFI_BLOCK_IO_PROTOCOL* p) { return StateOf(p, sizeof *p); }
BlockIo::State* StateOf(EFI_BLOCK_IO2_PROTOCOL* p) { return StateOf(p, sizeof *p); }

// The order of the checks decides which error wins: missing media comes before a wrong media ID,
// and that before write protection. A zero size succeeds before the buffer and the range are
// looked at, so even an LBA far past the end is accepted with it.
EFI_STATUS Transfer(BlockIo::State& s, bool write, UINT32 mediaId, EFI_LBA lba, UINTN size, void* buffer) {
  const EFI_BLOCK_IO_MEDIA& m = s.media;
  if (!m.MediaPresent) return EFI_NO_MEDIA;
  if (mediaId != m.MediaId) return EFI_MEDIA_CHANGED;
  if (write && m.ReadOnly) return EFI_WRITE_PROTECTED;
  if (size == 0) return EFI_SUCCESS;
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (size % m.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  if (m.IoAlign > 1 && reinterpret_cast<uintptr_t>(buffer) % m.IoAlign != 0) return EFI_INVALID_PARAMETER;
  const uint64_t count = size / m.BlockSize;
  // The first test keeps the subtraction from wrapping. With LastBlock 7, two blocks at LBA 6 fit
  // (7 - 6 + 1 = 2), while two at LBA 7 do not (only 1 is left).
  if (lba > m.LastBlock || count > m.LastBlock - lba + 1) return EFI_INVALID_PARAMETER;
  uint8_t* disk = s.blocks.data() + lba * m.BlockSize;
  if (write)
    std::memcpy(disk, buffer, size);
  else
    std::memcpy(buffer, disk, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN) { return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, UINTN size, void* buffer) {
  return This ? Transfer(*StateOf(This), false, mediaId, lba, size, buffer) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, UINTN size, void* buffer) {
  return This ? Transfer(*StateOf(This), true, mediaId, lba, size, buffer) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL* This) {
  if (!This) return EFI_INVALID_PARAMETER;
  // Writes go straight into the vector, so there is nothing to write back and only the media's
  // presence matters.
  return StateOf(This)->media.MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
}

// Block I/O 2: every request completes before the call returns; with a token whose event is
// set, the token's status is filled and its event signalled as the driver would on completion.
EFI_STATUS Complete(BlockIo::State& s, EFI_BLOCK_IO2_TOKEN* token, EFI_STATUS status) {
  // On an error the token is left untouched and its event unsignalled; the caller learns of the
  // failure from the return value alone.
  if (token && token->Event && !EFI_ERROR(status)) {
    token->TransactionStatus = status;
    s.platform->BootServices()->SignalEvent(token->Event);
  }
  return status;
}
EFI_STATUS EFIAPI Reset2(EFI_BLOCK_IO2_PROTOCOL* This, BOOLEAN) { return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, EFI_BLOCK_IO2_TOKEN* token,
                               UINTN size, void* buffer) {
  if (!This) return EFI_INVALID_PARAMETER;
  // Transfer runs as an argument, so the data is in the buffer before Complete signals the event.
  return Complete(*StateOf(This), token, Transfer(*StateOf(This), false, mediaId, lba, size, buffer));
}
EFI_STATUS EFIAPI WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, EFI_BLOCK_IO2_TOKEN* token,
                                UINTN size, void* buffer) {
  if (!This) return EFI_INVALID_PARAMETER;
  return Complete(*StateOf(This), token, Transfer(*StateOf(This), true, mediaId, lba, size, buffer));
}
EFI_STATUS EFIAPI FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, EFI_BLOCK_IO2_TOKEN* token) {
  if (!This) return EFI_INVALID_PARAMETER;
  return Complete(*StateOf(This), token, StateOf(This)->media.MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA);
}

}  // namespace

BlockIo::BlockIo(Platform& platform, BlockIoOptions options)
    : state_(std::make_unique<State>()), device_(platform, options.path) {
  State& s = *state_;
  s.platform = &platform;
  s.media.MediaId = 1;
  s.media.RemovableMedia = options.removable;
  s.media.MediaPresent = TRUE;
  s.media.LogicalPartition = options.logicalPartition;
  s.media.ReadOnly = options.readOnly;
  s.media.BlockSize = options.blockSize;
  s.media.IoAlign = 1;
  s.media.LastBlock = options.blocks ? options.blocks - 1 : 0;
  s.media.LogicalBlocksPerPhysicalBlock = 1;
  // Transfer checks ranges against the media record and not against this vector, so BlockSize and
  // LastBlock must keep matching its size. The defaults give 512 * 2048 = 1048576 bytes.
  s.blocks.assign(options.blockSize * options.blocks, 0);
  s.io = {{0x00020031, &s.media, Reset, ReadBlocks, WriteBlocks, FlushBlocks}, &s};  // revision 2.31
  s.io2 = {{&s.media, Reset2, ReadBlocksEx, WriteBlocksEx, FlushBlocksEx}, &s};
  // Both records are filled in either way; the options decide only which of them can be found on
  // the handle.
  if (options.blockIo) device_.Add(EFI_BLOCK_IO_PROTOCOL_GUID, &s.io.protocol);
  if (options.blockIo2) device_.Add(EFI_BLOCK_IO2_PROTOCOL_GUID, &s.io2.protocol);
}

BlockIo::~BlockIo() = default;

EFI_BLOCK_IO_MEDIA& BlockIo::Media() { return state_->media; }
std::vector<uint8_t>& BlockIo::Blocks() { return state_->blocks; }
EFI_BLOCK_IO_PROTOCOL* BlockIo::Protocol() { return &state_->io.protocol; }
EFI_BLOCK_IO2_PROTOCOL* BlockIo::Protocol2() { return &state_->io2.protocol; }

}  // namespace sim
