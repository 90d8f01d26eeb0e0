// Firmware management protocol instances: each is a handle carrying
// EFI_FIRMWARE_MANAGEMENT_PROTOCOL that describes its images through GetImageInfo (the usual two
// calls: a size probe answered with EFI_BUFFER_TOO_SMALL, then the descriptors, version 4). The
// package version name is a pool copy the caller frees; the names inside the descriptors stay the
// instance's. Updating an image is not modelled (EFI_UNSUPPORTED).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/Platform.h"
#include "support/uefi/FirmwareManagement.h"

namespace sim {

struct FirmwareImage {
  EFI_GUID imageType;
  std::u16string name;
  uint32_t version = 1;
  std::u16string versionName;
};

class FirmwareManagementInstance {
 public:
  FirmwareManagementInstance(Platform& platform, std::vector<FirmwareImage> images,
                             std::u16string packageVersionName = u"");
  ~FirmwareManagementInstance();
  FirmwareManagementInstance(const FirmwareManagementInstance&) = delete;
  FirmwareManagementInstance& operator=(const FirmwareManagementInstance&) = delete;

  // Failure knobs: GetImageInfo returns `imageInfoStatus` (when not EFI_SUCCESS) once the size
  // probe has been answered; `descriptorCount` overrides the count it reports.
  EFI_STATUS imageInfoStatus = EFI_SUCCESS;
  std::optional<uint8_t> descriptorCount;

  EFI_HANDLE Handle() const;

  struct Instance;

 private:
  std::unique_ptr<Instance> instance_;
};

}  // namespace sim
