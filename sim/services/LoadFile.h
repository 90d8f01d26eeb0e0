// EFI_LOAD_FILE_PROTOCOL of a handle that hands out files (a network boot driver, or a platform
// component serving images held in the firmware): the handle with its device path, and LoadFile
// with the size handshake (EFI_BUFFER_TOO_SMALL with the size needed, then the bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/services/DeviceHandle.h"
#include "support/uefi/LoadFile.h"

namespace sim {

class LoadFile {
 public:
  // Serves `file` for any FilePath (the handle's own remaining path is not interpreted).
  LoadFile(Platform& platform, std::vector<uint8_t> path, std::vector<uint8_t> file);
  ~LoadFile();
  LoadFile(const LoadFile&) = delete;
  LoadFile& operator=(const LoadFile&) = delete;

  EFI_HANDLE Handle() const { return device_.Handle(); }
  const std::vector<uint8_t>& Path() const { return device_.Path(); }
  EFI_LOAD_FILE_PROTOCOL* Protocol();

  struct State;

 private:
  std::unique_ptr<State> state_;
  DeviceHandle device_;
};

}  // namespace sim
