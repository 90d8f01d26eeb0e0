// The default board's platform-health side: the firmware version HOB, the adapter-information
// providers (a firmware version provider, the board's own boot-time health record, three devices'
// health, one of them unhealthy), the firmware management instances of its three updatable
// images, the capsule results the last updates left, the first `MotherBoardHealth`, and the
// OS loader's start time in the boot performance table.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/platform/Platform.h"
#include "sim/services/AdapterInformation.h"
#include "sim/services/FirmwareManagement.h"

namespace sim {

// The board's updatable images (its own names for their image types).
namespace health_guid {
inline constexpr EFI_GUID SYSTEM_FIRMWARE = {0x6A1B5E9C, 0x27D4, 0x4F0B, {0x9C, 0x51, 0x3D, 0x8E, 0x0A, 0x72, 0xB4, 0x11}};
inline constexpr EFI_GUID EC_FIRMWARE = {0x0E2F7D43, 0x91AA, 0x4C6E, {0xB8, 0x05, 0x6F, 0x14, 0xC2, 0x93, 0x5D, 0x27}};
inline constexpr EFI_GUID ME_FIRMWARE = {0x3C7A9F12, 0x58B6, 0x4E2D, {0xA4, 0x90, 0x1B, 0x6C, 0xE7, 0x05, 0x8D, 0x3A}};
}  // namespace health_guid

class HealthComponents {
 public:
  // Adds the HOB, installs the providers and instances, writes the capsule results, and creates
  // `MotherBoardHealth` (average 0 over 0 boots) when the variable store has none yet.
  explicit HealthComponents(Platform& platform);
  ~HealthComponents();

  std::vector<std::unique_ptr<AdapterInformationProvider>> providers;
  std::vector<std::unique_ptr<FirmwareManagementInstance>> firmware;
};

// The published ACPI table of a signature, reached from the ACPI 2.0 RSDP and its XSDT, or null.
const uint8_t* FindPublishedTable(Platform& platform, const char* signature);

// The OS loader is started: the virtual clock's time goes into the basic boot performance table
// the published FPDT points at (OsLoaderLoadImageStart when still 0, OsLoaderStartImageStart).
// Returns false when no FPDT or FBPT is published.
bool RecordOsLoaderStart(Platform& platform);

}  // namespace sim
