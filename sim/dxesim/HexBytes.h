// Bytes given on dxesim's command line as hexadecimal text, the way firmware logs print them:
// "0x" prefixes and the separators ' ', tab, newline, ',', ':' and '-' are allowed between digits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Parses the concatenation of `parts`. Returns false with a reason in *error (and *bytes
// unchanged) on a non-hexadecimal character, an odd number of digits or no digits at all.
bool ParseHexBytes(const std::vector<std::string>& parts, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace sim
