// The default board's memory layout: DRAM and the MMIO windows, as the earlier boot phases set
// them up. The GCD memory-space map (ConfigureBoardMemorySpace) and the processors' starting MTRRs
// (SetEarlyPhaseCpuState) are both drawn from it.
#pragma once

#include <cstdint>

namespace sim {

class Platform;
class Machine;

namespace board_memory {
inline constexpr uint64_t GiB = 1ULL << 30, MiB = 1ULL << 20;
// 16 GiB of DRAM: 2 GiB below 4 GiB (top of low usable DRAM), the MMIO hole up to 4 GiB, and
// 14 GiB from 4 GiB to the top of upper usable DRAM.
inline constexpr uint64_t TOLUD = 2 * GiB;
inline constexpr uint64_t TOUUD = 4 * GiB + 14 * GiB;
// The boot flash, mapped just below 4 GiB.
inline constexpr uint64_t FLASH_BASE = 0xFF000000, FLASH_SIZE = 16 * MiB;
}  // namespace board_memory

// Adds the board's MMIO windows to the GCD memory-space map (the PCI Express configuration
// windows, the chipset register blocks, the flash), uncached as the MTRRs leave them and the
// flash write-protected, each able to be marked for runtime use.
void ConfigureBoardMemorySpace(Platform& platform);

// Every processor as the earlier boot phase leaves it: MTRRs enabled with the fixed ranges set
// (legacy video uncached, the option-ROM area write-protected), DRAM write-back and the flash
// write-protected through variable MTRRs, uncached by default (the MMIO holes); the same on all
// processors.
void SetEarlyPhaseCpuState(Machine& machine);

}  // namespace sim
