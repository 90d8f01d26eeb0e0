/*
 * Runs dmidecode on a table dump through a temporary file and a shell pipe, and splits such output
 * into blocks for one structure type. The two steps share no state, so the parser also works on
 * text from elsewhere.
 */
#include "sim/services/Dmidecode.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

std::string Locate() {
  for (const char* candidate : {"/usr/sbin/dmidecode", "/sbin/dmidecode", "/usr/bin/dmidecode"})
    if (access(candidate, X_OK) == 0) return candidate;
  // Leaves the search to the shell's PATH. If that fails too, the shell exits with 127, which
  // RunDmidecode reports as -1.
  return "dmidecode";
}

}  // namespace

DmidecodeRun RunDmidecode(const std::vector<uint8_t>& dump, const std::string& args) {
  DmidecodeRun run;
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "smbios-dump-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return run;
  close(fd);
  {
    // The inner scope closes the stream, so the bytes are in the file before the command reads it.
    std::ofstream out(pattern, std::ios::binary);
    out.write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
  }
  const std::string command = Locate() + " --from-dump '" + pattern + "' " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status) : -1;
  }
  fs::remove(pattern);
  return run;
}

std::string DmidecodeBlock::Field(const std::string& name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

std::vector<DmidecodeBlock> DmidecodeBlocks(const std::string& output, int type) {
  std::vector<DmidecodeBlock> blocks;
  std::istringstream in(output);
  std::string line;
  bool inside = false;
  // The trailing comma keeps type 1 from also matching "DMI type 17,".
  const std::string wanted = "DMI type " + std::to_string(type) + ",";
  while (std::getline(in, line)) {
    if (line.rfind("Handle 0x", 0) == 0) {
      inside = line.find(wanted) != std::string::npos;
      if (inside) {
        DmidecodeBlock b;
        // "Handle " takes 7 characters, so the 6 from there are the number: "Handle 0x0011, ..."
        // gives 0x11.
        b.handle = static_cast<uint16_t>(std::stoul(line.substr(7, 6), nullptr, 16));
        blocks.push_back(b);
      }
      continue;
    }
    if (!inside || line.empty()) continue;
    size_t start = line.find_first_not_of('\t');
    if (start == std::string::npos) continue;
    std::string text = line.substr(start);
    // "Size: 16 GB" becomes {"Size", "16 GB"}, while a heading such as "Characteristics:" loses
    // its colon and gets an empty value.
    size_t colon = text.find(": ");
    if (colon != std::string::npos)
      blocks.back().fields.emplace_back(text.substr(0, colon), text.substr(colon + 2));
    else
      blocks.back().fields.emplace_back(text.back() == ':' ? text.substr(0, text.size() - 1) : text, "");
  }
  return blocks;
}

}  // namespace sim
