// The image-load side of the default board: the PlatformVolumeTable the earlier phases hand
// over, the firmware volumes, the PCI functions with option ROMs, the disks and the network
// boot handle that the image authorisation driver asks about, and the images the boot loads
// through Security2 before and after End of DXE.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/uefi/UefiBase.h"

namespace sim {

class Platform;
class FirmwareVolume;
class PciIo;
class BlockIo;
class LoadFile;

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

// When the board loads an image.
enum class LoadMoment {
  BeforeEndOfDxe,     // option ROMs and drivers found while the platform runs only its own firmware
  BeforeReadyToLock,  // between End of DXE and the ready-to-lock point (halts the boot there)
  AfterReadyToLock,   // the boot manager's loads
};

// An image the board loads, where it lies, and what kind of source that is (the origin the
// board gave it: "ORIGIN_FIRMWARE", "ORIGIN_OPTION_ROM", ...).
struct BoardImageLoad {
  std::string name;
  std::vector<uint8_t> path;
  std::string origin;
  bool bootPolicy;
  LoadMoment moment;
};

// The board's volumes and devices. Construct it before any driver is dispatched: it adds the
// PlatformVolumeTable HOB and the FV3 HOB of the volume extracted from the DXE volume, and
// installs the flash volumes (the core's volume handles exist before dispatch).
class ImageLoadBoard {
 public:
  explicit ImageLoadBoard(Platform& platform);
  ~ImageLoadBoard();
  ImageLoadBoard(const ImageLoadBoard&) = delete;
  ImageLoadBoard& operator=(const ImageLoadBoard&) = delete;

  // The bus and media drivers' handles: PCI I/O of the integrated graphics (option ROM held in
  // the firmware) and of the Ethernet controller (ROM read from the card), the USB stick and the
  // NVMe drive's partitions, the network boot handle. Installed once, after PCI enumeration.
  void InstallDevices();
  bool DevicesInstalled() const { return devicesInstalled_; }

  // The loads of the default boot. With `loadBeforeLock`, the USB stick's loader is loaded
  // once more between End of DXE and ready to lock, and the boot halts there.
  std::vector<BoardImageLoad> Loads(bool loadBeforeLock) const;

  static constexpr EFI_GUID EXTRACTED_FV = {0x3E6D5A21, 0x8C9B, 0x4F0E, {0xA1, 0x57, 0x6B, 0x2D, 0x90, 0xC4, 0x3F, 0x18}};
  static constexpr EFI_GUID OPTION_CARD_FV = {0x3E6D5A21, 0x8C9B, 0x4F0E, {0xA1, 0x57, 0x6B, 0x2D, 0x90, 0xC4, 0x3F, 0x19}};

 private:
  Platform& platform_;
  std::vector<std::unique_ptr<FirmwareVolume>> volumes_;
  std::vector<std::unique_ptr<PciIo>> pci_;
  std::vector<std::unique_ptr<BlockIo>> disks_;
  std::vector<std::unique_ptr<LoadFile>> loadFiles_;
  bool devicesInstalled_ = false;
};

}  // namespace sim
