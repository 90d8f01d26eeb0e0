// Where an image came from, judged from its device path: the first node that one of the rules
// recognises decides, by asking the protocols of the handle that owns that part of the path.
#include "imageauth/DevicePathCopy.h"
#include "imageauth/ImageAuth.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"
#include "support/uefi/BlockIo2.h"
#include "support/uefi/FirmwareVolume2.h"
#include "support/uefi/LoadFile.h"
#include "support/uefi/PciIo.h"

namespace {

// Turns a device path into one ImageOrigin value, which FileAuthentication uses to tell the
// firmware's own images from the rest. ClassifyImageOrigin walks the nodes from the front and
// hands the path to the rule for the first node it knows; that answer is final even when it is
// ORIGIN_UNRECOGNISED. The volume, option-ROM and load-file rules call LocateByPath and compare
// what is left of the path with the node they expect, so a handle further up cannot vouch for
// nodes it does not cover. Nothing is cached: the answer depends on the handles and trusted
// volumes present at the call.
constexpr UINT8 MSG_MAC_ADDR_DP = 11;
constexpr UINT8 MEDIA_VENDOR_DP = 3;
constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 8;
// The 4-byte node header plus the 16-byte vendor GUID, with no vendor data behind it.
constexpr UINT16 FIRMWARE_LOAD_FILE_NODE_LENGTH = 20;

// Subtype numbers are reused between node types, so both bytes must match: a hardware vendor node
// must not pass for a media one.
bool IsNode(const EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subType) {
  return node->Type == type && node->SubType == subType;
}

// A node's neighbour, or NULL when the node is too short to step over (the walk ends there).
const EFI_DEVICE_PATH_PROTOCOL* Next(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) ? nullptr : NextDevicePathNode(node);
}

// LocateDevicePath, then HandleProtocol on the handle found. Returns false when either fails.
bool LocateByPath(const EFI_GUID* protocol, const EFI_DEVICE_PATH_PROTOCOL* path, EFI_HANDLE* handle,
                  const EFI_DEVICE_PATH_PROTOCOL** remaining, void** interface) {
  // LocateDevicePath moves this local pointer to the part of the path its handle does not cover;
  // the caller's path is left alone, and the outputs are written only on success.
  auto* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  EFI_HANDLE found = nullptr;
  if (EFI_ERROR(gFrame.BootServices->LocateDevicePath(protocol, &rest, &found))) return false;
  void* iface = nullptr;
  if (EFI_ERROR(gFrame.BootServices->HandleProtocol(found, protocol, &iface))) return false;
  if (handle) *handle = found;
  if (remaining) *remaining = rest;
  if (interface) *interface = iface;
  return true;
}

ImageOrigin FirmwareVolumeFileRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  EFI_HANDLE volume = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  if (!LocateByPath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, path, &volume, &remaining, nullptr))
    return ORIGIN_UNRECOGNISED;
  const EFI_DEVICE_PATH_PROTOCOL* n = Next(node);
  while (n != nullptr && IsNode(n, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) n = Next(n);
  // The walk and the located handle must meet at the same file node. With two volume nodes and a
  // handle for the first only, n is the file node but remaining is the second volume node, so the
  // outer volume's trust is not lent to the inner one.
  if (n == nullptr || n != remaining || !IsNode(n, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) return ORIGIN_UNRECOGNISED;
  const EFI_DEVICE_PATH_PROTOCOL* after = Next(n);
  if (after == nullptr || !IsDevicePathEnd(after)) return ORIGIN_UNRECOGNISED;
  return InTrustedVolumeList(volume) ? ORIGIN_FIRMWARE : ORIGIN_UNRECOGNISED;
}

ImageOrigin OptionRomRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  void* iface = nullptr;
  if (!LocateByPath(&EFI_PCI_IO_PROTOCOL_GUID, path, nullptr, &remaining, &iface)) return ORIGIN_UNRECOGNISED;
  const EFI_DEVICE_PATH_PROTOCOL* after = Next(node);
  // The handle must own everything before this node, and the node must be the last. An offset node
  // behind a bridge without PCI I/O leaves the bridge in remaining and fails here.
  if (remaining != node || after == nullptr || !IsDevicePathEnd(after)) return ORIGIN_UNRECOGNISED;
  auto* pciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
  UINT64 attributes = 0;
  if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes))) return ORIGIN_UNRECOGNISED;
  return (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 ? ORIGIN_FIRMWARE : ORIGIN_OPTION_ROM;
}

ImageOrigin MediaOrigin(const EFI_BLOCK_IO_MEDIA* media) {
  return media->RemovableMedia ? ORIGIN_REMOVABLE_MEDIA : ORIGIN_FIXED_MEDIA;
}

ImageOrigin BlockDeviceRule(const EFI_DEVICE_PATH_PROTOCOL* path) {
  void* iface = nullptr;
  // Takes the nearest block device above the file without checking what remains. A missing
  // protocol or a NULL Media falls through to Block I/O 2.
  if (LocateByPath(&EFI_BLOCK_IO_PROTOCOL_GUID, path, nullptr, nullptr, &iface)) {
    const auto* blockIo = static_cast<const EFI_BLOCK_IO_PROTOCOL*>(iface);
    if (blockIo->Media != nullptr) return MediaOrigin(blockIo->Media);
  }
  if (LocateByPath(&EFI_BLOCK_IO2_PROTOCOL_GUID, path, nullptr, nullptr, &iface)) {
    const auto* blockIo2 = static_cast<const EFI_BLOCK_IO2_PROTOCOL*>(iface);
    if (blockIo2->Media != nullptr) return MediaOrigin(blockIo2->Media);
  }
  return ORIGIN_UNRECOGNISED;
}

ImageOrigin FirmwareLoadFileRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  // The vendor node must open the path; checking the length first also keeps the GUID read below
  // inside the node.
  if (node != path || DevicePathNodeLength(node) != FIRMWARE_LOAD_FILE_NODE_LENGTH) return ORIGIN_UNRECOGNISED;
  EFI_GUID vendor;
  ByteReader reader(reinterpret_cast<const UINT8*>(node), FIRMWARE_LOAD_FILE_NODE_LENGTH);
  if (!reader.Seek(sizeof(EFI_DEVICE_PATH_PROTOCOL)) || !reader.Bytes(&vendor, sizeof vendor) ||
      !CompareGuid(&vendor, &FIRMWARE_LOAD_FILE_VENDOR_GUID))
    return ORIGIN_UNRECOGNISED;
  const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  if (!LocateByPath(&EFI_LOAD_FILE_PROTOCOL_GUID, path, nullptr, &remaining, nullptr)) return ORIGIN_UNRECOGNISED;
  const EFI_DEVICE_PATH_PROTOCOL* n = Next(node);
  // The load-file handle must cover exactly the vendor node. One firmware file node may follow,
  // then the path must end.
  if (remaining != n) return ORIGIN_UNRECOGNISED;
  if (IsNode(n, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) n = Next(n);
  return n != nullptr && IsDevicePathEnd(n) ? ORIGIN_FIRMWARE : ORIGIN_UNRECOGNISED;
}

}  // namespace

ImageOrigin ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* file) {
  for (const EFI_DEVICE_PATH_PROTOCOL* node = file; node != nullptr && !IsDevicePathEnd(node); node = Next(node)) {
    // Stops before any rule sees a node shorter than its header.
    if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) return FirmwareVolumeFileRule(file, node);
    if (IsNode(node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) {
      // A memory-mapped node can stand for an option ROM or a firmware volume, so this is the one
      // node type that gets a second rule.
      const ImageOrigin origin = OptionRomRule(file, node);
      return origin != ORIGIN_UNRECOGNISED ? origin : FirmwareVolumeFileRule(file, node);
    }
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP)) return OptionRomRule(file, node);
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return BlockDeviceRule(file);
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP)) return FirmwareLoadFileRule(file, node);
    // Decided by the node alone, with no protocol lookup: a network image counts as removable
    // media.
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP)) return ORIGIN_REMOVABLE_MEDIA;
  }
  return ORIGIN_UNRECOGNISED;
}
