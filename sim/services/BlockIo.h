// A disk or partition as the storage drivers publish it: its handle with the device path,
// EFI_BLOCK_IO_PROTOCOL and/or EFI_BLOCK_IO2_PROTOCOL over the same media record and the same
// blocks in memory. Reads and writes check the media ID, the buffer size (whole blocks), the
// alignment and the range as a disk driver does; Block I/O 2 completes every request at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/services/DeviceHandle.h"
#include "support/uefi/BlockIo2.h"

namespace sim {

struct BlockIoOptions {
  std::vector<uint8_t> path;
  bool removable = false;  // Media.RemovableMedia (a USB stick, an optical drive)
  bool logicalPartition = false;
  bool readOnly = false;
  uint32_t blockSize = 512;
  uint64_t blocks = 2048;
  bool blockIo = true;   // install EFI_BLOCK_IO_PROTOCOL
  bool blockIo2 = true;  // install EFI_BLOCK_IO2_PROTOCOL
};

class BlockIo {
 public:
  BlockIo(Platform& platform, BlockIoOptions options);
  ~BlockIo();
  BlockIo(const BlockIo&) = delete;
  BlockIo& operator=(const BlockIo&) = delete;

  EFI_HANDLE Handle() const { return device_.Handle(); }
  const std::vector<uint8_t>& Path() const { return device_.Path(); }
  EFI_BLOCK_IO_MEDIA& Media();
  std::vector<uint8_t>& Blocks();
  EFI_BLOCK_IO_PROTOCOL* Protocol();
  EFI_BLOCK_IO2_PROTOCOL* Protocol2();

  struct State;

 private:
  std::unique_ptr<State> state_;
  DeviceHandle device_;
};

}  // namespace sim
