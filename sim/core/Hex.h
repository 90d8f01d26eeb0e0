// The one hexadecimal rendering of numbers in the simulation's messages, traces and reports:
// "0x" and upper-case digits without padding ("0xFE000000").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

inline std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace sim
