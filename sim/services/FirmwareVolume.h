// A firmware volume as the firmware volume drivers publish it: one handle with its device path,
// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL over the volume's memory (a firmware volume header with
// its FvLength and block map, the rest erased) and EFI_FIRMWARE_VOLUME2_PROTOCOL, installed in
// that order so that a notification of the FV2 installation finds the other two in place.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/services/DeviceHandle.h"
#include "support/uefi/FirmwareVolume2.h"
#include "support/uefi/FirmwareVolumeBlock2.h"

namespace sim {

struct FirmwareVolumeOptions {
  EFI_GUID name{};
  std::vector<uint8_t> path;     // empty: Fv(name)
  uint64_t length = 0x10000;     // FvLength, and the bytes of memory behind the volume
  uint32_t blockSize = 0x1000;
  EFI_HANDLE parent = nullptr;   // the FVB's (and FV2's) ParentHandle
  bool blockProtocol = true;     // false: FV2 without FVB2
  EFI_STATUS physicalAddressStatus = EFI_SUCCESS;  // what GetPhysicalAddress returns
};

class FirmwareVolume {
 public:
  FirmwareVolume(Platform& platform, FirmwareVolumeOptions options);
  ~FirmwareVolume();
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  EFI_HANDLE Handle() const { return device_.Handle(); }
  const std::vector<uint8_t>& Path() const { return device_.Path(); }
  // Where the volume lies (its header), as GetPhysicalAddress reports it.
  uint64_t Base() const { return reinterpret_cast<uintptr_t>(memory_.data()); }
  uint64_t Length() const { return options_.length; }
  const EFI_GUID& Name() const { return options_.name; }

  struct Interfaces;

 private:
  friend struct FirmwareVolumeAccess;
  FirmwareVolumeOptions options_;
  std::vector<uint8_t> memory_;
  std::unique_ptr<Interfaces> interfaces_;
  DeviceHandle device_;
};

}  // namespace sim
