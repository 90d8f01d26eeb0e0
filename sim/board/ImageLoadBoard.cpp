/*
 * Sets up the image-loading side of the board and lists the image loads a boot can attempt, each
 * with the origin it is expected to be classified as. Construction publishes the volume table and
 * creates the two volumes that come from the flash; InstallDevices later adds the PCI functions,
 * disks, network load file and card volume. Loads builds its device paths from the same helpers
 * and GUIDs as those objects, so a change to a helper moves both sides together. Most loads name a
 * device that exists only after InstallDevices has run.
 */
#include "sim/board/ImageLoadBoard.h"

#include <cstring>
#include <stdexcept>

#include "sim/board/DefaultBoard.h"
#include "sim/platform/Platform.h"
#include "sim/services/BlockIo.h"
#include "sim/services/DeviceHandle.h"
#include "sim/services/FirmwareVolume.h"
#include "sim/services/LoadFile.h"
#include "sim/services/PciIo.h"

namespace sim {

namespace {

// Stores the low width bytes of value in little-endian order: value 0x0004 with width 2 gives 04
// 00. The buffer must already cover offset + width, as nothing here grows it, and width must not
// exceed 8.
void Put(std::vector<uint8_t>& b, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The two volumes are adjacent: 0xFF800000 + 0x400000 = 0xFFC00000, where the recovery volume
// starts, and its own 0x400000 bytes end exactly at 4 GiB. Changing one base or length means
// checking the other.
constexpr uint64_t kDxeVolumeBase = 0xFF800000, kDxeVolumeLength = 0x400000;
constexpr uint64_t kRecoveryVolumeBase = 0xFFC00000;
// Differs from BOARD_DXE_FV only in its last byte (E6 against E5), so names have to be compared
// over all 16 bytes.
constexpr EFI_GUID kRecoveryFv = {0x5C60F367, 0xA505, 0x419A, {0x85, 0x9E, 0x2A, 0x4F, 0xF6, 0xCA, 0x6F, 0xE6}};
constexpr EFI_GUID kCompressedFile = {0x9A1E2C55, 0x1D0B, 0x4C8F, {0xB3, 0x44, 0x07, 0x5E, 0x6A, 0x21, 0xD9, 0x80}};
constexpr EFI_GUID kDriverFile = {0x9A1E2C55, 0x1D0B, 0x4C8F, {0xB3, 0x44, 0x07, 0x5E, 0x6A, 0x21, 0xD9, 0x81}};
constexpr EFI_GUID kExtractedDriverFile = {0x9A1E2C55, 0x1D0B, 0x4C8F, {0xB3, 0x44, 0x07, 0x5E, 0x6A, 0x21, 0xD9, 0x82}};
constexpr EFI_GUID kCardDriverFile = {0x9A1E2C55, 0x1D0B, 0x4C8F, {0xB3, 0x44, 0x07, 0x5E, 0x6A, 0x21, 0xD9, 0x83}};
constexpr uint8_t kMac[6] = {0x00, 0x1B, 0x21, 0xA8, 0x5C, 0x01};

// Paths of the board's devices (the functions of BuildDefaultMachine).
std::vector<uint8_t> GraphicsPath() { return DevicePathBuilder().PciRoot().Pci(0x02, 0).End(); }
std::vector<uint8_t> EthernetPath() { return DevicePathBuilder().PciRoot().Pci(0x1C, 4).Pci(0, 0).End(); }
// Must keep the whole stick's path from InstallDevices as its prefix, so that the partition lies
// beneath its disk.
std::vector<uint8_t> UsbStickPartition() {
  return DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(2, 0).HardDrive(1, 2048, 0xE8000).End();
}
// The PCH-attached NVMe drive's EFI system partition, as the boot manager names it.
std::vector<uint8_t> NvmePartition() { return DevicePathBuilder().PciRoot().Pci(0x1D, 0).HardDrive(1, 2048, 204800).End(); }
std::vector<uint8_t> NvmeDisk() { return DevicePathBuilder().PciRoot().Pci(0x1D, 0).End(); }
std::vector<uint8_t> NetworkPath() { return DevicePathBuilder(EthernetPath()).Mac(kMac).End(); }

}  // namespace

// Lays out a whole GUID HOB: type and length, the GUID at 8, entry size at 28, stride at 32,
// entries from 40. With entry size 40, stride 48 and no trailing bytes, two volumes take 40 + 2 *
// 48 = 136 bytes, and the second one's fields start at 40 + 48 + 8 = 96.
std::vector<uint8_t> PlatformVolumeTableBytes(const std::vector<PlatformVolume>& volumes, PlatformVolumeTableShape shape) {
  const size_t length = 40 + volumes.size() * shape.stride + shape.trailing;
  // The HOB length field has 16 bits; a longer table would have its length silently cut to the low
  // two bytes.
  if (length > 0xFFFF) throw std::length_error("PlatformVolumeTable longer than a HOB can be");
  std::vector<uint8_t> t(length, 0);
  Put(t, 0, 0x0004, 2);
  Put(t, 2, length, 2);
  std::memcpy(t.data() + 8, &PLATFORM_VOLUME_TABLE_HOB_GUID, 16);
  Put(t, 28, shape.entrySize, 4);
  Put(t, 32, shape.stride, 4);
  for (size_t i = 0; i < volumes.size(); ++i) {
    const size_t entry = 40 + i * shape.stride + 8;
    // The last field ends 40 bytes into the entry, and the fields start 8 bytes into the stride,
    // so a smaller shape would write over the next entry or past the buffer. Such a shape still
    // yields a table of the full length with its header filled in, but with zeroed entries.
    if (shape.entrySize < 40 || shape.stride < shape.entrySize + 8) break;  // no room for the fields
    std::memcpy(t.data() + entry, &volumes[i].name, 16);
    Put(t, entry + 16, volumes[i].base, 8);
    // The length field is 32 bits wide, so a volume has to be smaller than 4 GiB. The bytes
    // between the fields stay zero.
    Put(t, entry + 28, volumes[i].length, 4);
    Put(t, entry + 36, volumes[i].attributes, 4);
  }
  return t;
}

// Drops the 8-byte HOB header and the 16-byte GUID, because AddGuidHob is given the GUID
// separately. In the result the entry size is at 4 and the entries begin at 16.
std::vector<uint8_t> PlatformVolumeTableHobData(const std::vector<PlatformVolume>& volumes, PlatformVolumeTableShape shape) {
  std::vector<uint8_t> t = PlatformVolumeTableBytes(volumes, shape);
  return std::vector<uint8_t>(t.begin() + 24, t.end());
}

ImageLoadBoard::ImageLoadBoard(Platform& platform) : platform_(platform) {
  // The flash: the recovery volume is the board's but not trusted for DXE images; the DXE
  // volume is.
  platform_.AddGuidHob(PLATFORM_VOLUME_TABLE_HOB_GUID,
                       PlatformVolumeTableHobData({
                           {board_guid::BOARD_DXE_FV, kDxeVolumeBase, kDxeVolumeLength, PLATFORM_VOLUME_TRUSTED},
                           {kRecoveryFv, kRecoveryVolumeBase, 0x400000, 0},
                       }));
  volumes_.push_back(std::make_unique<FirmwareVolume>(platform_, FirmwareVolumeOptions{.name = board_guid::BOARD_DXE_FV}));
  // A volume decompressed from a file of the DXE volume into memory: not in the table, trusted
  // through the FV3 HOB that names its parent.
  auto extracted = std::make_unique<FirmwareVolume>(platform_, FirmwareVolumeOptions{.name = EXTRACTED_FV});
  // Base and Length are read here because the move below leaves extracted null.
  platform_.AddFv3Hob(extracted->Base(), extracted->Length(), 0, true, board_guid::BOARD_DXE_FV, kCompressedFile);
  volumes_.push_back(std::move(extracted));
}

ImageLoadBoard::~ImageLoadBoard() = default;

void ImageLoadBoard::InstallDevices() {
  // A repeated call does nothing; otherwise every device would be created a second time under the
  // same path.
  if (devicesInstalled_) return;
  devicesInstalled_ = true;
  // Both ROMs hold just the 55 AA option ROM signature. The embeddedRom flag set here is what sets
  // this one apart from the Ethernet card's, matching the different origins Loads expects for
  // them.
  pci_.push_back(std::make_unique<PciIo>(
      platform_, PciIoOptions{.path = GraphicsPath(), .device = 0x02, .embeddedRom = true, .rom = {0x55, 0xAA}}));
  pci_.push_back(std::make_unique<PciIo>(
      platform_, PciIoOptions{.path = EthernetPath(), .bus = 0x40, .rom = {0x55, 0xAA}}));
  // A volume the Ethernet card's ROM carries, found in memory: no table entry and no parent.
  volumes_.push_back(std::make_unique<FirmwareVolume>(platform_, FirmwareVolumeOptions{.name = OPTION_CARD_FV}));
  disks_.push_back(std::make_unique<BlockIo>(platform_, BlockIoOptions{.path = DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(2, 0).End(),
                                                                      .removable = true}));
  disks_.push_back(std::make_unique<BlockIo>(platform_, BlockIoOptions{.path = UsbStickPartition(), .removable = true,
                                                                      .logicalPartition = true}));
  // Not marked removable, unlike the stick, which is why Loads expects fixed media for a file on
  // its partition.
  disks_.push_back(std::make_unique<BlockIo>(platform_, BlockIoOptions{.path = NvmeDisk()}));
  disks_.push_back(std::make_unique<BlockIo>(platform_, BlockIoOptions{.path = NvmePartition(), .logicalPartition = true}));
  loadFiles_.push_back(std::make_unique<LoadFile>(platform_, NetworkPath(), std::vector<uint8_t>{'M', 'Z'}));
}

// Depends only on constants and the argument, so it may be called before InstallDevices. The
// boolean in each row is true for the network image and the boot loaders, and false for the
// drivers and the shell.
std::vector<BoardImageLoad> ImageLoadBoard::Loads(bool loadBeforeLock) const {
  const std::u16string loader = u"\\EFI\\BOOT\\BOOTX64.EFI";
  std::vector<BoardImageLoad> loads = {
      {"driver from the DXE volume", DevicePathBuilder().Fv(board_guid::BOARD_DXE_FV).FvFile(kDriverFile).End(),
       "ORIGIN_FIRMWARE", false, LoadMoment::BeforeEndOfDxe},
      {"driver from the volume extracted from the DXE volume",
       DevicePathBuilder().Fv(EXTRACTED_FV).FvFile(kExtractedDriverFile).End(), "ORIGIN_FIRMWARE", false,
       LoadMoment::BeforeEndOfDxe},
      {"embedded option ROM of the integrated graphics", DevicePathBuilder(GraphicsPath()).Offset(0, 0xFFFF).End(),
       "ORIGIN_FIRMWARE", false, LoadMoment::BeforeEndOfDxe},
      {"option ROM read from the Ethernet card", DevicePathBuilder(EthernetPath()).Offset(0, 0xFFFF).End(),
       "ORIGIN_OPTION_ROM", false, LoadMoment::BeforeEndOfDxe},
      {"driver from a volume on the Ethernet card", DevicePathBuilder().Fv(OPTION_CARD_FV).FvFile(kCardDriverFile).End(),
       "ORIGIN_UNRECOGNISED", false, LoadMoment::BeforeEndOfDxe},
      {"application on the USB stick", DevicePathBuilder(UsbStickPartition()).File(u"\\EFI\\Tools\\Shell.efi").End(),
       "ORIGIN_REMOVABLE_MEDIA", false, LoadMoment::BeforeEndOfDxe},
      {"driver on the internal NVMe disk", DevicePathBuilder(NvmePartition()).File(u"\\EFI\\Vendor\\Storage.efi").End(),
       "ORIGIN_FIXED_MEDIA", false, LoadMoment::BeforeEndOfDxe},
      {"network boot image", DevicePathBuilder(NetworkPath()).Ipv4().End(), "ORIGIN_REMOVABLE_MEDIA", true,
       LoadMoment::BeforeEndOfDxe},
      {"boot loader on the USB stick", DevicePathBuilder(UsbStickPartition()).File(loader).End(),
       "ORIGIN_REMOVABLE_MEDIA", true, LoadMoment::AfterReadyToLock},
  };
  // Appended after the AfterReadyToLock row although it happens earlier, so the list is not in
  // time order and each load has to be picked by its moment. It uses the same path as that row,
  // differing in label and moment.
  if (loadBeforeLock)
    loads.push_back({"boot loader on the USB stick, before the ready-to-lock point",
                     DevicePathBuilder(UsbStickPartition()).File(loader).End(), "ORIGIN_REMOVABLE_MEDIA", true,
                     LoadMoment::BeforeReadyToLock});
  return loads;
}

}  // namespace sim
