// Judging table bytes with ACPICA's iasl: disassemble a table file and collect iasl's complaints
// (checksum, length, structure), read fields back from the disassembly, and check an RSDP by
// having iasl rebuild it from its fields (iasl -d does not take an RSDP file) and comparing bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace acpitest {

struct IaslRun {
  int exitCode = -1;
  std::string output;  // stdout and stderr
  std::string dsl;     // the disassembly written beside the input ("" when none)
};

std::vector<uint8_t> ReadBinary(const std::filesystem::path& path);
void WriteBinary(const std::filesystem::path& path, const void* data, size_t size);
// A fresh directory under the system's temporary directory.
std::filesystem::path MakeTempDir(const std::string& stem);

// iasl -d on one file (the .dsl lands next to it).
IaslRun IaslDisassemble(const std::filesystem::path& table);
// Lines of the run and its disassembly in which iasl reports a problem; empty when none.
std::vector<std::string> IaslComplaints(const IaslRun& run);
// The hexadecimal values of every field named `name` in a disassembly, in order.
std::vector<uint64_t> DslFields(const std::string& dsl, const std::string& name);
// The "ACPI Table Address N" entries of an RSDT or XSDT disassembly, in order.
inline std::vector<uint64_t> DslTableAddresses(const std::string& dsl) { return DslFields(dsl, "ACPI Table Address"); }
// "" when iasl, compiling an RSDP from the fields of `rsdp` (20 or 36 bytes), produces exactly
// these bytes (checksums included); otherwise what differs.
std::string IaslRsdpCheck(const std::vector<uint8_t>& rsdp, const std::filesystem::path& workDir,
                          const std::string& name);

}  // namespace acpitest
