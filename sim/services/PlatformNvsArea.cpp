/*
 * Takes the area's pages from boot services in the constructor, publishes their address through
 * the protocol, and reads 32-bit values back from there.
 */
#include "sim/services/PlatformNvsArea.h"

#include <cstring>
#include <stdexcept>

#include "sim/platform/Platform.h"

namespace sim {

PlatformNvsAreaModel::PlatformNvsAreaModel(Platform& platform) {
  // AllocateMaxAddress reads this as the highest address allowed and then overwrites it with the
  // base of the pages, so it must be set before the call.
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  if (EFI_ERROR(platform.BootServices()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS,
                                                       EFI_SIZE_TO_PAGES(AREA_SIZE), &address)))
    throw std::runtime_error("no ACPI NVS memory below 4 GiB for the platform NVS area");
  protocol_.Area = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  std::memset(protocol_.Area, 0, AREA_SIZE);
}

uint32_t PlatformNvsAreaModel::Read32(uint64_t offset) const {
  // The last offset accepted near the end is 4092, whose four bytes finish the page.
  if (offset + 4 > AREA_SIZE) throw std::out_of_range("outside the NVS area");
  uint32_t v;
  std::memcpy(&v, Area() + offset, 4);
  return v;
}

}  // namespace sim
