/*
 * Serves one fixed file through the load-file protocol. The constructor fills the state and then
 * publishes the protocol on the device handle; calls get back from the protocol pointer to the
 * state that holds the file.
 */
#include "sim/services/LoadFile.h"

#include <cstring>

namespace sim {

struct LoadFile::State {
  // Must stay the first member: Load casts the protocol pointer straight to State.
  EFI_LOAD_FILE_PROTOCOL protocol{};
  std::vector<uint8_t> file;
};

namespace {

EFI_STATUS EFIAPI Load(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* filePath, BOOLEAN, UINTN* bufferSize,
                       void* buffer) {
  if (!This || !filePath || !bufferSize) return EFI_INVALID_PARAMETER;
  const auto& file = reinterpret_cast<LoadFile::State*>(This)->file;
  // A null buffer is a size query, whatever size the caller passes.
  if (buffer == nullptr || *bufferSize < file.size()) {
    *bufferSize = file.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, file.data(), file.size());
  *bufferSize = file.size();
  return EFI_SUCCESS;
}

}  // namespace

LoadFile::LoadFile(Platform& platform, std::vector<uint8_t> path, std::vector<uint8_t> file)
    : state_(std::make_unique<State>()), device_(platform, std::move(path)) {
  state_->protocol.LoadFile = Load;
  state_->file = std::move(file);
  device_.Add(EFI_LOAD_FILE_PROTOCOL_GUID, &state_->protocol);
}

LoadFile::~LoadFile() = default;

EFI_LOAD_FILE_PROTOCOL* LoadFile::Protocol() { return &state_->protocol; }

}  // namespace sim
