/*
 * Builds binary UEFI device paths and publishes them on simulated handles. Each builder method
 * encodes its fields as a little-endian body and passes it to Node, which adds the header and
 * appends it to the bytes; End returns the result with a terminator. DeviceHandle keeps such a
 * path alive, installs it, and collects further protocols on the same handle.
 */
#include "sim/services/DeviceHandle.h"

#include <cstring>
#include <stdexcept>

#include "support/uefi/Guids.h"

namespace sim {

namespace {
// Emits the lowest byte first whatever the host's byte order: 0x0A0341D0 with width 4 becomes D0
// 41 03 0A.
void Put(std::vector<uint8_t>& b, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PutGuid(std::vector<uint8_t>& b, const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  b.insert(b.end(), p, p + sizeof g);
}
}  // namespace

// Keeps the whole nodes of an existing path and drops its terminator, so that new nodes can
// follow. For a 12-byte node plus a 4-byte end node, the walk stops at offset 12 and copies 12
// bytes.
DevicePathBuilder::DevicePathBuilder(const std::vector<uint8_t>& prefix) {
  size_t off = 0;
  while (off + 4 <= prefix.size()) {
    size_t length = prefix[off + 2] | (prefix[off + 3] << 8);
    // A length below 4 cannot cover the node's own header, and 0 would keep the loop in place
    // forever. A node reaching past the buffer is cut off together with all that follows it.
    if (length < 4 || off + length > prefix.size() || prefix[off] == END_DEVICE_PATH_TYPE) break;
    off += length;
  }
  bytes_.assign(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(off));
}

DevicePathBuilder& DevicePathBuilder::Node(uint8_t type, uint8_t subType, const void* body, size_t size) {
  // The 16-bit length field counts the 4 header bytes as well, so a body may have at most 65531
  // bytes.
  if (size + 4 > 0xFFFF) throw std::invalid_argument("device path node longer than 65535 bytes");
  bytes_.push_back(type);
  bytes_.push_back(subType);
  Put(bytes_, 4 + size, 2);
  const auto* p = static_cast<const uint8_t*>(body);
  if (size) bytes_.insert(bytes_.end(), p, p + size);
  return *this;
}

DevicePathBuilder& DevicePathBuilder::PciRoot(uint32_t uid) {
  std::vector<uint8_t> b;
  Put(b, 0x0A0341D0, 4);  // EISA PNP0A03
  Put(b, uid, 4);
  return Node(ACPI_DEVICE_PATH, 0x01, b.data(), b.size());
}

DevicePathBuilder& DevicePathBuilder::Pci(uint8_t device, uint8_t function) {
  // The node stores the function before the device, the reverse of the parameter order: Pci(0x17,
  // 0) gives the bytes 00 17.
  const uint8_t b[2] = {function, device};
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, b, sizeof b);
}

DevicePathBuilder& DevicePathBuilder::MemoryMapped(uint32_t memoryType, uint64_t start, uint64_t end) {
  std::vector<uint8_t> b;
  Put(b, memoryType, 4);
  Put(b, start, 8);
  Put(b, end, 8);
  return Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, b.data(), b.size());
}

DevicePathBuilder& DevicePathBuilder::Usb(uint8_t port, uint8_t interface) {
  const uint8_t b[2] = {port, interface};
  return Node(MESSAGING_DEVICE_PATH, 5, b, sizeof b);
}

DevicePathBuilder& DevicePathBuilder::Sata(uint16_t port) {
  std::vector<uint8_t> b;
  Put(b, port, 2);
  Put(b, 0xFFFF, 2);  // no port multiplier
  Put(b, 0, 2);
  return Node(MESSAGING_DEVICE_PATH, 18, b.data(), b.size());
}

DevicePathBuilder& DevicePathBuilder::Nvme(uint32_t namespaceId) {
  std::vector<uint8_t> b;
  Put(b, namespaceId, 4);
  Put(b, 0, 8);  // EUI-64
  return Node(MESSAGING_DEVICE_PATH, 23, b.data(), b.size());
}

DevicePathBuilder& DevicePathBuilder::Mac(const uint8_t (&address)[6]) {
  // The address field is 32 bytes wide whatever the hardware type; a 6-byte address fills its
  // start and the rest stays zero. The type follows at index 32.
  uint8_t b[33] = {};
  std::memcpy(b, address, 6);
  b[32] = 0x01;  // Ethernet
  return Node(MESSAGING_DEVICE_PATH, 11, b, sizeof b);
}

DevicePathBuilder& DevicePathBuilder::Ipv4() {
  uint8_t b[23] = {};  // addresses 0.0.0.0 (DHCP), ports 0, protocol 0, dynamic
  return Node(MESSAGING_DEVICE_PATH, 12, b, sizeof b);
}

DevicePathBuilder& DevicePathBuilder::HardDrive(uint32_t partition, uint64_t start, uint64_t size) {
  std::vector<uint8_t> b;
  Put(b, partition, 4);
  Put(b, start, 8);
  Put(b, size, 8);
  // The signature is fixed, so nodes for different partitions differ only in number, start and
  // size.
  const EFI_GUID signature = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
  PutGuid(b, signature);
  b.push_back(0x02);  // GPT
  b.push_back(0x02);  // GUID signature
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, b.data(), b.size());
}

DevicePathBuilder& DevicePathBuilder::File(std::u16string_view name) {
  std::vector<uint8_t> b;
  // Two bytes per UTF-16 unit plus a terminating zero: a 4-character name gives a 10-byte body and
  // a node length of 14.
  for (char16_t c : name) Put(b, c, 2);
  Put(b, 0, 2);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, b.data(), b.size());
}

DevicePathBuilder& DevicePathBuilder::Vendor(uint8_t type, const EFI_GUID& guid) {
  std::vector<uint8_t> b;
  PutGuid(b, guid);
  // The vendor node has a different sub-type number among media paths than among hardware paths.
  return Node(type, type == MEDIA_DEVICE_PATH ? 3 : HW_VENDOR_DP, b.data(), b.size());
}

DevicePathBuilder& DevicePathBuilder::Fv(const EFI_GUID& name) {
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &name, sizeof name);
}

DevicePathBuilder& DevicePathBuilder::FvFile(const EFI_GUID& name) {
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &name, sizeof name);
}

DevicePathBuilder& DevicePathBuilder::Offset(uint64_t start, uint64_t end) {
  std::vector<uint8_t> b;
  Put(b, 0, 4);  // reserved
  Put(b, start, 8);
  Put(b, end, 8);
  return Node(MEDIA_DEVICE_PATH, 8, b.data(), b.size());
}

// Works on a copy, so the builder stays unterminated and can be extended and ended again.
std::vector<uint8_t> DevicePathBuilder::End() {
  std::vector<uint8_t> out = bytes_;
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

DeviceHandle::DeviceHandle(Platform& platform, std::vector<uint8_t> path) : platform_(platform), path_(std::move(path)) {
  // Installs a pointer into path_, so the vector must keep its buffer for as long as the handle is
  // used. With an empty path nothing is installed here.
  if (!path_.empty()) handle_ = platform_.InstallProtocol(EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data());
}

EFI_STATUS DeviceHandle::Add(const EFI_GUID& guid, void* interface) {
  EFI_HANDLE h = platform_.InstallProtocol(guid, interface, handle_);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // Adopting the returned handle matters when no path was installed: the first protocol then
  // supplies the handle that later ones join. After a failure handle_ keeps its old value.
  handle_ = h;
  return EFI_SUCCESS;
}

}  // namespace sim
