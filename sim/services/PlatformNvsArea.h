// PlatformNvsAreaProtocol of the board's ACPI platform code: one page of ACPI NVS memory below
// 4 GiB (the NVS area its ASL reads) and the protocol whose first member points at it.
#pragma once

#include <cstdint>

#include "support/uefi/PlatformNvsArea.h"

namespace sim {

class Platform;

class PlatformNvsAreaModel {
 public:
  static constexpr uint64_t AREA_SIZE = 4096;

  // Allocates the area through the platform's boot services (EfiACPIMemoryNVS, below 4 GiB,
  // zeroed); the pages stay allocated for the boot, as the board's component leaves them.
  explicit PlatformNvsAreaModel(Platform& platform);

  PLATFORM_NVS_AREA_PROTOCOL* Protocol() { return &protocol_; }
  uint8_t* Area() const { return static_cast<uint8_t*>(protocol_.Area); }
  uint32_t Read32(uint64_t offset) const;

 private:
  PLATFORM_NVS_AREA_PROTOCOL protocol_{};
};

}  // namespace sim
