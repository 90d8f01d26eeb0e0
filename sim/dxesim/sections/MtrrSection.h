// The MTRR report that `dxesim mtrr` and the boot's memory-type section share: an image's
// registers and a processor's effective memory-type map as JSON (numbers as "0x..." strings),
// and their text.
#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "board/mtrr/Mtrr.h"

namespace sim {

class Machine;

// "UC", "WC", "WT", "WP", "WB", or the number for any other value.
std::string MtrrTypeName(uint32_t type);
// {variable: [{slot, base, mask, range_base, range_length, type}] for the valid slots among the
// first `vcnt`, fixed: [11 values], default_type_msr}.
nlohmann::json MtrrImageJson(const MtrrImage& image, unsigned vcnt, unsigned width);
// [{base, length, type}] covering [0, 2^width): the map the current CPU's registers give, from
// the board driver's own EffectiveTypeAt (the machine's hardware table is bound for the call).
nlohmann::json EffectiveMapJson(Machine& machine);
// The text of MtrrImageJson's and EffectiveMapJson's output, each line prefixed by `indent`.
void MtrrImageText(const nlohmann::json& image, std::ostream& out, const std::string& indent);
void EffectiveMapText(const nlohmann::json& map, std::ostream& out, const std::string& indent);

}  // namespace sim
