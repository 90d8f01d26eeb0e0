// Device handles as bus and media drivers create them: a handle carrying EFI_DEVICE_PATH_PROTOCOL
// with the device's path, to which a model adds its protocols. DevicePathBuilder writes the
// paths node by node in the UEFI binary form (little-endian fields, 16-bit node lengths).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/platform/Platform.h"
#include "support/uefi/DevicePath.h"

namespace sim {

class DevicePathBuilder {
 public:
  DevicePathBuilder() = default;
  // Starts with the nodes of `prefix` (up to, not including, its end node).
  explicit DevicePathBuilder(const std::vector<uint8_t>& prefix);

  DevicePathBuilder& Node(uint8_t type, uint8_t subType, const void* body, size_t size);
  DevicePathBuilder& PciRoot(uint32_t uid = 0);
  DevicePathBuilder& Pci(uint8_t device, uint8_t function);
  DevicePathBuilder& MemoryMapped(uint32_t memoryType, uint64_t start, uint64_t end);
  DevicePathBuilder& Usb(uint8_t port, uint8_t interface);
  DevicePathBuilder& Sata(uint16_t port);
  DevicePathBuilder& Nvme(uint32_t namespaceId);
  DevicePathBuilder& Mac(const uint8_t (&address)[6]);
  DevicePathBuilder& Ipv4();
  DevicePathBuilder& HardDrive(uint32_t partition, uint64_t start, uint64_t size);
  DevicePathBuilder& File(std::u16string_view name);
  DevicePathBuilder& Vendor(uint8_t type, const EFI_GUID& guid);  // hardware (1) or media (4) vendor node
  DevicePathBuilder& Fv(const EFI_GUID& name);
  DevicePathBuilder& FvFile(const EFI_GUID& name);
  DevicePathBuilder& Offset(uint64_t start, uint64_t end);
  // Ends the path with the end-of-entire-path node and returns its bytes.
  std::vector<uint8_t> End();

 private:
  std::vector<uint8_t> bytes_;
};

inline const EFI_DEVICE_PATH_PROTOCOL* AsDevicePath(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

// A handle with a device path. The path bytes live as long as the object; the handle's
// protocols are not uninstalled on destruction (the platform outlives no model).
class DeviceHandle {
 public:
  // Installs the device path on a new handle (an empty path: a handle with no device path,
  // created by the first Add).
  DeviceHandle(Platform& platform, std::vector<uint8_t> path);
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // Adds a protocol to the handle, as InstallProtocolInterface (notifications fire).
  EFI_STATUS Add(const EFI_GUID& guid, void* interface);
  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<uint8_t>& Path() const { return path_; }
  const EFI_DEVICE_PATH_PROTOCOL* DevicePath() const { return path_.empty() ? nullptr : AsDevicePath(path_); }
  Platform& platform() { return platform_; }

 private:
  Platform& platform_;
  std::vector<uint8_t> path_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
