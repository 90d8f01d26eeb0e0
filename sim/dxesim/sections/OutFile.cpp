// The files the report's sections write with --out.
#include <fstream>
#include <stdexcept>

#include "sim/dxesim/sections/Sections.h"

namespace sim {

// Replaces dir/name with the given bytes and lists its path only once the stream has closed
// without error; the close comes before the test because buffered bytes may fail only when
// flushed.
void WriteOutFile(const std::filesystem::path& dir, const std::string& name, const void* data, size_t size,
                  nlohmann::json& written) {
  const std::filesystem::path path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  written.push_back(path.string());
}

}  // namespace sim
