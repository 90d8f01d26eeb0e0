// The image-load side of the default board: the PlatformVolumeTable the earlier phases hand
// over, the firmware volumes, PCI functions with option ROMs, disks, the network boot handle and
// the policy components the image authorisation driver consults, and the images the boot loads
// through Security2 before and after End of DXE.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/uefi/UefiBase.h"

namespace sim {

class Platform;

// One entry of the PlatformVolumeTable.
struct PlatformVolume {
  EFI_GUID name;
  uint64_t base;
  uint32_t length;
  uint32_t attributes;  // 0x200: trusted
};
inline constexpr uint32_t PLATFORM_VOLUME_TRUSTED = 0x200;
inline constexpr EFI_GUID PLATFORM_VOLUME_TABLE_HOB_GUID = {0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};

struct PlatformVolumeTableShape {
  uint32_t entrySize = 40;
  uint32_t stride = 48;   // an 8-byte prefix, then the entry
  size_t trailing = 0;    // bytes after the last record (a partial record)
};

// The table as a GUID HOB's data (what follows the HOB's 24-byte header).
std::vector<uint8_t> PlatformVolumeTableHobData(const std::vector<PlatformVolume>& volumes,
                                                PlatformVolumeTableShape shape = {});
// The whole table, HOB header included, as the configuration-table copy holds it.
std::vector<uint8_t> PlatformVolumeTableBytes(const std::vector<PlatformVolume>& volumes,
                                              PlatformVolumeTableShape shape = {});

}  // namespace sim
