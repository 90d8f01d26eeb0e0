// The default board's side of the memory-type ranges: the DRAM layout the earlier boot phase
// leaves in the processors' MTRRs and in the host bridge's TOUUD, and the processor driver's MP
// services protocol.
#pragma once

#include "sim/board/DefaultBoard.h"

namespace sim {

// TOUUD (host bridge 0:0.0, 0xA8) and, on processors whose MTRRs the earlier phase left off,
// its setting: default UC, DRAM [0, 1 GiB) and [4 GiB, 16 GiB) WB, the graphics aperture
// [1 GiB, +256 MiB) WC, the flash [0xFF000000, +16 MiB) WP, and the legacy fixed ranges.
void BuildMemoryTypesMachine(Machine& machine);
inline constexpr uint64_t DEFAULT_BOARD_TOUUD = 18ULL << 30;

// EFI_MP_SERVICES_PROTOCOL of the board's processor driver, acting on the machine the hardware
// table is bound to.
BoardProtocol MpServicesBoardProtocol();

}  // namespace sim
