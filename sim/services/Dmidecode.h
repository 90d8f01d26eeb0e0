// Asks dmidecode (an independent SMBIOS decoder) about a table dump in the layout of
// `dmidecode --dump-bin`: what it prints for `dmidecode --from-dump FILE [ARGS]`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct DmidecodeRun {
  int exitCode = -1;   // -1 when dmidecode could not be run (not installed)
  std::string output;  // stdout and stderr
};

DmidecodeRun RunDmidecode(const std::vector<uint8_t>& dump, const std::string& args = "");

// The value of "Name: value" lines under each "Handle 0xHHHH, DMI type T" block of dmidecode's
// output, for the blocks of type `type`, in order.
struct DmidecodeBlock {
  uint16_t handle = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in order; nested lines as they stand
  std::string Field(const std::string& name) const;          // "" when absent
};
std::vector<DmidecodeBlock> DmidecodeBlocks(const std::string& output, int type);

}  // namespace sim
