/*
 * Exercises the disk model on a simulated platform, first through the Block I/O pointer taken from
 * the object, then through a Block I/O 2 interface looked up on the handle. Both tests build a
 * small device and check returned statuses together with the effects on the data, the media record
 * or the token.
 */
#include "sim/services/BlockIo.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

TEST(BlockIoModel, ReadsAndWritesAreCheckedAsADiskDriverDoes) {
  Platform p;
  BlockIo disk(p, {.path = DevicePathBuilder().PciRoot().Pci(0x17, 0).Sata(0).End(), .blockSize = 512, .blocks = 8});
  EFI_BLOCK_IO_PROTOCOL* io = disk.Protocol();
  EXPECT_FALSE(io->Media->RemovableMedia);
  EXPECT_EQ(io->Media->LastBlock, 7u);
  // The two buffers start out different, so they can only become equal through a real write and
  // read back.
  std::vector<uint8_t> block(1024, 0xA5), back(1024);
  struct Case {
    const char* name;
    UINT32 mediaId;
    EFI_LBA lba;
    UINTN size;
    EFI_STATUS status;
  } cases[] = {
      {"two blocks", 1, 6, 1024, EFI_SUCCESS},      {"another media", 2, 0, 512, EFI_MEDIA_CHANGED},
      {"part of a block", 1, 0, 100, EFI_BAD_BUFFER_SIZE}, {"past the end", 1, 7, 1024, EFI_INVALID_PARAMETER},
      {"beyond the last block", 1, 8, 512, EFI_INVALID_PARAMETER}, {"nothing", 1, 99, 0, EFI_SUCCESS},
  };
  // The first case is the only one that moves data. The refused and empty requests after it must
  // leave `back` as it was, which the comparison after the loop relies on.
  for (const Case& c : cases) {
    EXPECT_EQ(io->WriteBlocks(io, c.mediaId, c.lba, c.size, block.data()), c.status) << c.name;
    EXPECT_EQ(io->ReadBlocks(io, c.mediaId, c.lba, c.size, back.data()), c.status) << c.name;
  }
  EXPECT_EQ(back, block);
  // The write at LBA 6 starts at byte 6 * 512 = 3072 of the backing store.
  EXPECT_EQ(disk.Blocks()[6 * 512], 0xA5);
  // The media record is changed behind the protocol's back; the next call must see it, as no value
  // is cached.
  disk.Media().ReadOnly = TRUE;
  EXPECT_EQ(io->WriteBlocks(io, 1, 0, 512, block.data()), EFI_WRITE_PROTECTED);
  disk.Media().MediaPresent = FALSE;
  EXPECT_EQ(io->ReadBlocks(io, 1, 0, 512, back.data()), EFI_NO_MEDIA);
}

TEST(BlockIoModel, BlockIo2SharesTheMediaAndSignalsTheToken) {
  Platform p;
  BlockIo stick(p, {.path = DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(1, 0).End(), .removable = true, .blockIo = false});
  void* iface = nullptr;
  EXPECT_EQ(p.BootServices()->HandleProtocol(stick.Handle(), &EFI_BLOCK_IO_PROTOCOL_GUID, &iface), EFI_UNSUPPORTED);
  ASSERT_EQ(p.BootServices()->HandleProtocol(stick.Handle(), &EFI_BLOCK_IO2_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  auto* io2 = static_cast<EFI_BLOCK_IO2_PROTOCOL*>(iface);
  EXPECT_TRUE(io2->Media->RemovableMedia);
  EXPECT_EQ(io2->Media, &stick.Media());
  EFI_BLOCK_IO2_TOKEN token{};
  ASSERT_EQ(p.BootServices()->CreateEvent(0, 0, nullptr, nullptr, &token.Event), EFI_SUCCESS);
  std::vector<uint8_t> buffer(512);
  // Preset to something other than success, so the later check proves that the call wrote the
  // status.
  token.TransactionStatus = EFI_NOT_READY;
  ASSERT_EQ(io2->ReadBlocksEx(io2, 1, 0, &token, buffer.size(), buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(token.TransactionStatus, EFI_SUCCESS);
  EXPECT_EQ(p.BootServices()->CheckEvent(token.Event), EFI_SUCCESS);
  // 3 bytes are not a whole number of 512-byte blocks.
  EXPECT_EQ(io2->ReadBlocksEx(io2, 1, 0, &token, 3, buffer.data()), EFI_BAD_BUFFER_SIZE);
  p.BootServices()->CloseEvent(token.Event);
}

}  // namespace
}  // namespace sim
