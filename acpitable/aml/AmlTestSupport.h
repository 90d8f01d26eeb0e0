// Shared pieces of the AML tests: the iasl-compiled test tables and iasl's own listings of them,
// hand-built tables, and the table driver started on a sim::Platform.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acpitable/AcpiTable.h"
#include "acpitable/AcpiTableStore.h"
#include "acpitable/aml/Aml.h"
#include "sim/platform/Platform.h"

namespace amltest {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
std::string TestDataPath(const std::string& file);  // in the build's testdata folder
Bytes CompiledTable(const std::string& name);       // NAME.aml compiled by iasl at build time
// The names of the iasl-compiled test tables (testdata/NAME.asl, and the generated flat_scope
// and large_dsdt).
const std::vector<std::string>& TestTables();

// One entry of iasl's namespace listing: the full path ("\_SB_.PCI0._HID") and iasl's type.
struct NamespaceEntry {
  std::string path;
  std::string type;
};
std::vector<NamespaceEntry> NamespaceListing(const std::string& name);
// The paths (as the namespace listing writes them) that the table's External statements
// declare: iasl lists them in the namespace, but the table defines none of them.
std::set<std::string> ExternalPaths(const std::string& name);

// iasl's source listing: the table offset where each line of AML bytes begins, with the source
// lines it belongs to (all those since the previous AML bytes), and which of them are the first
// of their source lines.
struct Listing {
  std::map<uint32_t, std::string> rows;
  std::set<uint32_t> firsts;
  // The source text of the listing row that holds `offset`.
  const std::string& TextAt(uint32_t offset) const;
};
Listing ListingOffsets(const std::string& name);

// A table: a 36-byte header with `signature`, then `body`; the checksum is set.
Bytes MakeTable(const char* signature, const Bytes& body);
bool ChecksumOk(const uint8_t* table);
// Bytes of a string without its terminator, for building AML by hand.
Bytes B(const std::string& s);
Bytes Cat(std::initializer_list<Bytes> parts);
// A PkgLength encoding of `value` in `bytes` bytes (1 to 4).
Bytes PkgLength(uint32_t value, int bytes);

// The table driver started on its own platform, with its two protocols. Only one platform is
// live at a time, so only one DriverFixture is.
class DriverFixture {
 public:
  DriverFixture();
  sim::Platform env;
  EFI_ACPI_TABLE_PROTOCOL* table = nullptr;
  EFI_ACPI_SDT_PROTOCOL* sdt = nullptr;

  // Installs a table and returns its key (fails the test on error).
  UINTN Install(const Bytes& t);
  // The stored copy of the table with `key`.
  uint8_t* Stored(UINTN key);
  // A body handle of the stored table; the fixture closes it at the end.
  AmlHandle* Body(UINTN key);
  // Every object reached from `parent` by GetChild, depth first, in table order.
  struct Found {
    uint32_t offset;  // from the table start
    Bytes opcode;
    UINTN extent;
    const AmlOpcodeInfo* row;
    long parent;  // index of the parent in the walk, -1 for the table body
    bool body;    // a child of the parent's body, not one of its operands
  };
  std::vector<Found> Walk(const uint8_t* table, EFI_ACPI_HANDLE parent);
  ~DriverFixture();

 private:
  std::vector<AmlHandle*> opened_;
  void WalkInto(const uint8_t* table, EFI_ACPI_HANDLE parent, long parentIndex, std::vector<Found>& out, int depth);
};

}  // namespace amltest
