#include "sim/board/ImageLoadBoard.h"

#include <cstring>
#include <stdexcept>

#include "sim/platform/Platform.h"

namespace sim {

namespace {
void Put(std::vector<uint8_t>& b, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace

std::vector<uint8_t> PlatformVolumeTableBytes(const std::vector<PlatformVolume>& volumes, PlatformVolumeTableShape shape) {
  const size_t length = 40 + volumes.size() * shape.stride + shape.trailing;
  if (length > 0xFFFF) throw std::length_error("PlatformVolumeTable longer than a HOB can be");
  std::vector<uint8_t> t(length, 0);
  Put(t, 0, 0x0004, 2);
  Put(t, 2, length, 2);
  std::memcpy(t.data() + 8, &PLATFORM_VOLUME_TABLE_HOB_GUID, 16);
  Put(t, 28, shape.entrySize, 4);
  Put(t, 32, shape.stride, 4);
  for (size_t i = 0; i < volumes.size(); ++i) {
    const size_t entry = 40 + i * shape.stride + 8;
    if (shape.entrySize >= 40 && shape.stride >= shape.entrySize + 8) {
      std::memcpy(t.data() + entry, &volumes[i].name, 16);
      Put(t, entry + 16, volumes[i].base, 8);
      Put(t, entry + 28, volumes[i].length, 4);
      Put(t, entry + 36, volumes[i].attributes, 4);
    }
  }
  return t;
}

std::vector<uint8_t> PlatformVolumeTableHobData(const std::vector<PlatformVolume>& volumes, PlatformVolumeTableShape shape) {
  std::vector<uint8_t> t = PlatformVolumeTableBytes(volumes, shape);
  return std::vector<uint8_t>(t.begin() + 24, t.end());
}

}  // namespace sim
