// ImageAuthDriver on outside data: a PlatformVolumeTable whose header fields come from the input
// (in a configuration-table block of exactly the length it claims), and device paths handed to
// Security2 as the image loader would, built node by node from the input so that every node
// boundary lies inside the buffer (node lengths below 4 and malformed end nodes included). The
// walks must stop inside the buffer (ASan checks the exact-size copies), refuse or queue the
// image, and leave no driver mistake.
//
// One input is one driver start on a fresh platform, with the table the input gives (the driver
// reads it at start), and up to three images put to Security2, the third after End of DXE.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imageauth/ImageAuth.h"
#include "sim/board/ImageLoadBoard.h"
#include "sim/platform/Platform.h"
#include "sim/services/BlockIo.h"
#include "sim/services/FirmwareVolume.h"
#include "sim/services/LoadFile.h"
#include "sim/services/PciIo.h"
#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"

namespace {

constexpr EFI_GUID kVolume = {0x6E1F0A77, 0x3B2C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x01}};

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// Nodes from the input: type, sub-type, length (one byte; below 4 allowed), then the body.
// The path ends with an end node either way; a node of length below 4 is the last one built.
std::vector<uint8_t> PathFrom(Input& in) {
  std::vector<uint8_t> path;
  const uint8_t nodes = in.Byte() % 8;
  for (uint8_t i = 0; i < nodes && in.n > 0; ++i) {
    const uint8_t type = in.Byte(), subType = in.Byte(), length = in.Byte();
    path.insert(path.end(), {type, subType, length, 0});
    if (length < 4) break;
    for (uint8_t j = 4; j < length; ++j) path.push_back(in.Byte());
  }
  path.insert(path.end(), {0x7F, 0xFF, 4, 0});
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  sim::Platform platform;
  FrameInit(platform.SystemTable());
  // The table: the fields the driver reads come from the input; the block is exactly as long
  // as its length field says.
  std::vector<uint8_t> table = sim::PlatformVolumeTableBytes(
      {{kVolume, 0xFF800000, 0x400000, sim::PLATFORM_VOLUME_TRUSTED}, {kVolume, 0x1000, 0x1000, in.Byte()}});
  const uint16_t length = static_cast<uint16_t>(in.Byte() | (in.Byte() << 8)) % 512;
  const uint32_t entrySize = in.Byte(), stride = in.Byte();
  table.resize(length < 4 ? 4 : length, in.Byte());
  table[2] = static_cast<uint8_t>(length), table[3] = static_cast<uint8_t>(length >> 8);
  if (table.size() >= 36) {
    std::memcpy(table.data() + 28, &entrySize, 4);
    std::memcpy(table.data() + 32, &stride, 4);
  }
  auto block = std::make_unique<uint8_t[]>(table.size());
  std::memcpy(block.get(), table.data(), table.size());
  platform.AddConfigurationTable(PLATFORM_VOLUME_TABLE_GUID, block.get());

  sim::FirmwareVolume volume(platform, {.name = kVolume});
  sim::FirmwareVolume mapped(platform, {.name = kVolume,
                                        .path = sim::DevicePathBuilder().MemoryMapped(0xB, 0xFF800000, 0xFFBFFFFF).End()});
  sim::PciIo pci(platform, {.path = sim::DevicePathBuilder().PciRoot().Pci(2, 0).End(), .embeddedRom = true});
  // The driver reads only the media record: a disk of a few blocks is as good as a large one and
  // costs nothing to build.
  sim::BlockIo disk(platform,
                    {.path = sim::DevicePathBuilder().PciRoot().Pci(0x14, 0).End(), .removable = true, .blocks = 8});
  sim::LoadFile loadFile(platform, sim::DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_LOAD_FILE_VENDOR_GUID).End(),
                         {'M', 'Z'});
  if (EFI_ERROR(ImageAuthDriverEntry(platform.CoreImageHandle(), platform.SystemTable()))) std::abort();
  auto* s2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(platform.FindProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  auto* deferred =
      static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(platform.FindProtocol(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID));
  uint8_t image[2] = {'M', 'Z'};
  for (int round = 0; round < 3 && in.n > 0; ++round) {
    if (round == 2) platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    std::vector<uint8_t> bytes = PathFrom(in);
    auto path = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(path.get(), bytes.data(), bytes.size());
    auto* file = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.get());
    const ImageOrigin origin = ClassifyImageOrigin(file);
    if (origin > ORIGIN_FIXED_MEDIA) std::abort();
    const EFI_STATUS s = s2->FileAuthentication(s2, file, image, sizeof image, FALSE);
    // Before End of DXE only firmware images pass this driver's stages.
    if (round < 2 && origin != ORIGIN_FIRMWARE && s != EFI_ACCESS_DENIED) std::abort();
    EFI_DEVICE_PATH_PROTOCOL* listed = nullptr;
    void* none = nullptr;
    UINTN noSize = 0;
    BOOLEAN bootOption = FALSE;
    for (UINTN i = 0; !EFI_ERROR(deferred->GetImageInfo(deferred, i, &listed, &none, &noSize, &bootOption)); ++i)
      if (none != nullptr || noSize != 0 || listed == nullptr) std::abort();
  }
  if (!platform.Mistakes().empty()) std::abort();
  return 0;
}
