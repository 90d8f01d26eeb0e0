// The dxesim binary this build makes, run as a user would run it, for the command-line tests:
// its exit status and what it printed.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace sim {

struct DxesimResult {
  int status;       // the exit status, -1 when it could not be run or did not exit
  std::string out;  // standard output, and standard error too when asked
};

inline DxesimResult RunDxesim(const std::string& args, bool withStderr = false) {
  const std::string cmd = std::string(DXESIM_BINARY) + " " + args + (withStderr ? " 2>&1" : " 2>/dev/null");
  DxesimResult r{-1, ""};
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) r.out.append(chunk.data(), n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

}  // namespace sim
