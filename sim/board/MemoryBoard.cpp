// The default board's GCD memory-space map: its MMIO windows. System memory is the platform's
// own (PlatformOptions::systemMemory), which leaves the MMIO hole from TOLUD to 4 GiB to these.
#include "sim/board/BoardMemory.h"
#include "sim/core/Hex.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"

#include <stdexcept>

namespace sim {

void ConfigureBoardMemorySpace(Platform& platform) {
  struct Window {
    uint64_t base, length, attributes;
  };
  const Window windows[] = {
      {Machine::PCIE_BASE, PciSegment::WINDOW_SIZE, EFI_MEMORY_UC},
      {Machine::PCIE_BASE_1, PciSegment::WINDOW_SIZE, EFI_MEMORY_UC},
      {Machine::SIDEBAND_BASE, Machine::SIDEBAND_SIZE, EFI_MEMORY_UC},
      {Machine::PMC_BASE, Machine::PMC_SIZE, EFI_MEMORY_UC},
      {Machine::TRACE_HUB_BASE, Machine::TRACE_HUB_SIZE, EFI_MEMORY_UC},
      {board_memory::FLASH_BASE, board_memory::FLASH_SIZE, EFI_MEMORY_WP},
  };
  for (const Window& w : windows) {
    const uint64_t capabilities = EFI_MEMORY_UC | w.attributes | EFI_MEMORY_RUNTIME;
    if (EFI_ERROR(platform.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, w.base, w.length, capabilities)) ||
        EFI_ERROR(platform.DxeServices()->SetMemorySpaceAttributes(w.base, w.length, w.attributes)))
      throw std::logic_error("the board's MMIO window at " + Hex(w.base) + " overlaps system memory");
  }
}

}  // namespace sim
