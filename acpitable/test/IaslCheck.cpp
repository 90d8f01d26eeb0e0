/*
 * Checks ACPI tables against the external iasl tool, run through the shell. One path disassembles
 * a table file, then scans the tool's output and the listing for complaints or picks field values
 * out of the listing. The other writes an RSDP's fields as iasl source, compiles that and compares
 * the resulting bytes with the original. Both need iasl on the PATH, and both report problems as
 * text, so an empty result means that nothing was found.
 */
#include "acpitable/test/IaslCheck.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace acpitest {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadBinary(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBinary(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

fs::path MakeTempDir(const std::string& stem) {
  // mkdtemp replaces the six X characters inside this string's own buffer, so pattern holds the
  // real directory name afterwards. On failure the result is an empty path.
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

namespace {

IaslRun Run(const std::string& command) {
  IaslRun run;
  // The redirection binds to the last command of an && chain, here iasl, so its error text lands
  // in the same output as its normal text.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  // A shell that was ended by a signal has no exit status and is reported as -1, which callers
  // treat as failure like any nonzero code.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

}  // namespace

IaslRun IaslDisassemble(const fs::path& table) {
  fs::path dsl = table;
  dsl.replace_extension(".dsl");
  // A listing left from an earlier run would otherwise be read as this run's result. With it gone,
  // a failed run leaves dsl empty, which IaslComplaints reports.
  fs::remove(dsl);
  // Changing directory first lets iasl take a bare file name and write its listing beside the
  // table, where dsl expects it.
  IaslRun run = Run("cd " + Quote(table.parent_path()) + " && iasl -vs -d " + Quote(table.filename()));
  std::ifstream in(dsl);
  run.dsl.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

std::vector<std::string> IaslComplaints(const IaslRun& run) {
  std::vector<std::string> out;
  if (run.exitCode != 0) out.push_back("iasl exit code " + std::to_string(run.exitCode));
  if (run.dsl.empty()) out.push_back("no disassembly written");
  // What iasl writes when a table's bytes disagree with its header or its structure.
  static const char* const kMarks[] = {"Incorrect checksum", "Invalid", "invalid", "Error", "error", "Warning",
                                       "**** ", "terminates", "Unknown", "Length mismatch", "too short",
                                       "does not contain a valid"};
  for (const std::string* text : {&run.output, &run.dsl}) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      // The search is case-sensitive, hence both spellings of some marks. The break keeps a line
      // with several marks from being listed twice.
      for (const char* mark : kMarks) {
        if (line.find(mark) != std::string::npos) {
          out.push_back(Trim(line));
          break;
        }
      }
    }
  }
  return out;
}

std::vector<uint64_t> DslFields(const std::string& dsl, const std::string& name) {
  std::vector<uint64_t> out;
  std::istringstream lines(dsl);
  std::string line;
  while (std::getline(lines, line)) {
    // "[024h 0036   8]       ACPI Table Address   0 : 0000000000000000"
    const size_t close = line.find(']');
    const size_t colon = line.find(" : ");
    // Skips headings, blank lines and raw data; a field line starts with a bracketed offset and
    // has " : " before its value.
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
    std::string field = Trim(line.substr(close + 1, colon - close - 1));
    if (field.rfind(name, 0) != 0) continue;
    const std::string rest = field.substr(name.size());
    // Accepts an index after the name but no further words. For the line above, "ACPI Table
    // Address" leaves "   0" and matches, while "ACPI Table" leaves " Address   0" and is skipped.
    if (!rest.empty() && rest.find_first_not_of(" 0123456789") != std::string::npos) continue;
    // Values are parsed as hexadecimal, and parsing stops at the first character that isn't a hex
    // digit, so trailing notes are ignored.
    out.push_back(std::strtoull(line.c_str() + colon + 3, nullptr, 16));
  }
  return out;
}

// Returns an empty string when iasl's bytes match, otherwise a description. The two accepted sizes
// are the ACPI 1.0 structure and the extended one with the XSDT address.
std::string IaslRsdpCheck(const std::vector<uint8_t>& rsdp, const fs::path& workDir, const std::string& name) {
  if (rsdp.size() != 20 && rsdp.size() != 36) return "RSDP of " + std::to_string(rsdp.size()) + " bytes";
  // Reads little-endian: bytes 00 10 F0 7E give 7EF01000. The top byte is widened to unsigned
  // first, because shifting a value of 80h or more into an int's sign bit would spoil the address.
  auto u32 = [&](size_t o) { return rsdp[o] | rsdp[o + 1] << 8 | rsdp[o + 2] << 16 | uint32_t(rsdp[o + 3]) << 24; };
  auto hex = [](uint64_t v, int digits) {
    char b[32];
    std::snprintf(b, sizeof b, "%0*llX", digits, static_cast<unsigned long long>(v));
    return std::string(b);
  };
  std::string oem;
  for (size_t i = 9; i < 15 && rsdp[i] != 0; ++i) oem += static_cast<char>(rsdp[i]);
  std::ostringstream src;
  // Checksums are written as 00 because iasl computes them itself; the final comparison therefore
  // also tests the checksums in rsdp.
  src << "[0008] Signature : \"" << std::string(rsdp.begin(), rsdp.begin() + 8) << "\"\n"
      << "[0001] Checksum : 00\n"
      << "[0006] Oem ID : \"" << oem << "\"\n"
      << "[0001] Revision : " << hex(rsdp[15], 2) << "\n"
      << "[0004] RSDT Address : " << hex(u32(16), 8) << "\n";
  if (rsdp.size() == 36) {
    const uint64_t xsdt = u32(24) | uint64_t(u32(28)) << 32;
    src << "[0004] Length : " << hex(u32(20), 8) << "\n"
        << "[0008] XSDT Address : " << hex(xsdt, 16) << "\n"
        << "[0001] Extended Checksum : 00\n"
        << "[0003] Reserved : " << hex(rsdp[33] | rsdp[34] << 8 | rsdp[35] << 16, 6) << "\n";
  }
  const fs::path source = workDir / (name + "-rebuilt.asl");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before iasl opens it.
  std::ofstream(source) << src.str();
  IaslRun run = Run("cd " + Quote(workDir) + " && iasl -vs -we " + Quote(source.filename()));
  if (run.exitCode != 0) return "iasl could not build the RSDP: " + run.output;
  fs::path aml = source;
  aml.replace_extension(".aml");
  const std::vector<uint8_t> rebuilt = ReadBinary(aml);
  // Vector comparison includes the length, while the loop below covers just the common part, so a
  // pure length difference returns the message without any byte positions.
  if (rebuilt != rsdp) {
    std::string diff = "bytes differ from iasl's:";
    for (size_t i = 0; i < rsdp.size() && i < rebuilt.size(); ++i)
      if (rsdp[i] != rebuilt[i]) diff += " [" + std::to_string(i) + "] " + hex(rsdp[i], 2) + "!=" + hex(rebuilt[i], 2);
    return diff;
  }
  return "";
}

}  // namespace acpitest
