// The default board's side of the memory-type ranges: the host bridge's top of upper usable DRAM
// (TOUUD) as the memory controller reports it, and the processor driver's MP services protocol.
// The processors' starting MTRRs are the earlier phase's (SetEarlyPhaseCpuState).
#pragma once

#include "sim/board/DefaultBoard.h"

namespace sim {

// TOUUD in the host bridge 0:0.0 at 0xA8 (low half, bit 0 the lock bit) and 0xAC (high half).
void BuildMemoryTypesMachine(Machine& machine);

// EFI_MP_SERVICES_PROTOCOL of the board's processor driver, acting on the machine the hardware
// table is bound to.
BoardProtocol MpServicesBoardProtocol();

}  // namespace sim
