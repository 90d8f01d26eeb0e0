// The board's debug switch: extended CMOS byte 3, which the firmware reads through ports 0x72
// and 0x73; 1 turns its trace-hub debug messages on, any other value off.
#pragma once

#include <cstdint>

#include "sim/machine/Machine.h"

namespace sim {

inline constexpr uint8_t DEBUG_SWITCH_CMOS_INDEX = 3;
inline constexpr uint8_t DEBUG_SWITCH_ON = 1;

inline void SetDebugSwitch(Machine& machine, uint8_t value) { machine.GetCmos().Extended(DEBUG_SWITCH_CMOS_INDEX) = value; }
inline uint8_t DebugSwitch(Machine& machine) { return machine.GetCmos().Extended(DEBUG_SWITCH_CMOS_INDEX); }

}  // namespace sim
