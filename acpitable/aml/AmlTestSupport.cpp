/*
 * Supplies the AML tests with expected values and with a running driver to check against them. One
 * half reads the files iasl wrote for a test table and turns its text listings, by regular
 * expression, into paths, types and offsets; the other builds small tables byte by byte and
 * installs, finds and walks tables through the driver's two protocols. A typical test installs
 * bytes with Install, passes the key to Stored and Body, and hands both results to Walk, whose
 * offsets can then be looked up in a Listing. Helpers that cannot go on throw std::runtime_error,
 * while WalkInto reports through gtest assertions.
 */
#include "acpitable/aml/AmlTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace amltest {

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // istreambuf_iterator takes the raw bytes; a formatted istream_iterator would skip those that
  // look like white space.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string TestDataPath(const std::string& file) { return std::string(AML_TESTDATA_DIR) + "/" + file; }

Bytes CompiledTable(const std::string& name) { return ReadFile(TestDataPath(name + ".aml")); }

const std::vector<std::string>& TestTables() {
  static const std::vector<std::string> names = {"dsdt_basic", "aml_ops", "dsdt_board", "ssdt_external",
                                                  "flat_scope", "large_dsdt"};
  return names;
}

std::vector<NamespaceEntry> NamespaceListing(const std::string& name) {
  // "   5  [3]            _HID - Integer       [Initial Value ...]": the depth gives the parent.
  std::ifstream in(TestDataPath(name + ".nsp"));
  if (!in) throw std::runtime_error("no namespace listing for " + name);
  static const std::regex entry(R"(^\s*\d+\s+\[(\d+)\]\s+(\S{4}) - (\S+))");
  std::vector<NamespaceEntry> out;
  std::vector<std::string> stack;
  std::string line;
  while (std::getline(in, line)) {
    // Entries are taken only from the part of the listing above this heading.
    if (line.rfind("Namespace pathnames", 0) == 0) break;
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    size_t depth = std::stoul(m[1]);
    // Cuts the stack back to the ancestors of this entry. With _SB_, PCI0, _HID on the stack, an
    // entry PCI1 at depth 2 keeps only _SB_ and gives \_SB_.PCI1.
    stack.resize(depth - 1);
    stack.push_back(m[2]);
    std::string path;
    for (const auto& s : stack) path += (path.empty() ? "\\" : ".") + s;
    out.push_back({path, m[3]});
  }
  return out;
}

std::set<std::string> ExternalPaths(const std::string& name) {
  std::ifstream in(TestDataPath(name + ".lst"));
  if (!in) throw std::runtime_error("no source listing for " + name);
  // Matches only External statements whose path starts at the root; the backslash stays outside
  // the group and is put back when the path is joined.
  static const std::regex external(R"(^\s+\d+:\s+External \(\\([A-Za-z0-9_.]+))");
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, external)) continue;
    // Segments padded to four characters with '_', as the namespace listing has them.
    std::string path, seg;
    // The path _SB.PCI0 is split at the dots and becomes \_SB_.PCI0, so it compares equal to a
    // NamespaceListing path.
    std::istringstream segments(m[1]);
    while (std::getline(segments, seg, '.')) path += (path.empty() ? "\\" : ".") + seg + std::string(4 - seg.size(), '_');
    out.insert(path);
  }
  return out;
}

Listing ListingOffsets(const std::string& name) {
  std::ifstream in(TestDataPath(name + ".lst"));
  if (!in) throw std::runtime_error("no source listing for " + name);
  static const std::regex source(R"(^\s+\d+:  (.*)$)");
  static const std::regex hex(R"(^([0-9A-F]{8}):  [0-9A-F]{2})");
  Listing out;
  std::string line, text;
  // True while source lines have been read that no row of AML bytes has followed yet.
  bool fresh = false;
  while (std::getline(in, line)) {
    if (line.rfind("Summary of errors", 0) == 0) break;
    std::smatch m;
    if (std::regex_search(line, m, source)) {
      // A statement written over several source lines is listed after its last one: keep every
      // line since the previous AML bytes.
      text = fresh ? text + "\n" + std::string(m[1]) : std::string(m[1]);
      fresh = true;
    } else if (std::regex_search(line, m, hex)) {
      uint32_t offset = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
      // Bytes that run over several rows repeat the same text, but only the first row enters
      // firsts. Two source lines followed by rows 00000024 and 0000002C give both rows the joined
      // text and firsts only 0x24; the next source line then starts a new text.
      out.rows[offset] = text;
      if (fresh) out.firsts.insert(offset);
      fresh = false;
    }
  }
  return out;
}

const std::string& Listing::TextAt(uint32_t offset) const {
  static const std::string none;
  // upper_bound finds the first row beyond offset, so the one before it holds the offset: with
  // rows at 0x24 and 0x2C, 0x2A gives the row at 0x24. An offset before the first row gives the
  // empty string, and one past the last row gives the last row's text.
  auto it = rows.upper_bound(offset);
  return it == rows.begin() ? none : std::prev(it)->second;
}

Bytes MakeTable(const char* signature, const Bytes& body) {
  Bytes t(36, 0);
  std::memcpy(t.data(), signature, 4);
  t.insert(t.end(), body.begin(), body.end());
  // The length covers header and body, and has to be written before the sum below, which includes
  // it.
  uint32_t length = static_cast<uint32_t>(t.size());
  std::memcpy(t.data() + 4, &length, 4);
  t[8] = 2;
  std::memcpy(t.data() + 10, "TEST  ", 6);
  std::memcpy(t.data() + 16, "HANDMADE", 8);
  uint8_t sum = 0;
  for (uint8_t b : t) sum = static_cast<uint8_t>(sum + b);
  // Byte 9 was still zero while summing, so storing the negated sum brings the total to 0 modulo
  // 256: a sum of 0xF0 gives 0x10. Any byte changed after this breaks the checksum.
  t[9] = static_cast<uint8_t>(0 - sum);
  return t;
}

// The length comes from the table itself, so that many bytes must be readable at the pointer.
bool ChecksumOk(const uint8_t* table) {
  uint32_t length;
  std::memcpy(&length, table + 4, 4);
  uint8_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + table[i]);
  return sum == 0;
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One byte holds values up to 0x3F. Longer forms put the count of following bytes in the top two
// bits and the low four bits of the value in the first byte, then eight bits per byte: 0x123 in
// two bytes is 0x43, 0x12. Bits that do not fit are dropped, and the caller counts the encoding's
// own bytes in value.
Bytes PkgLength(uint32_t value, int bytes) {
  if (bytes == 1) return {static_cast<uint8_t>(value)};
  Bytes out{static_cast<uint8_t>(((bytes - 1) << 6) | (value & 0x0F))};
  value >>= 4;
  for (int i = 1; i < bytes; ++i, value >>= 8) out.push_back(static_cast<uint8_t>(value));
  return out;
}

DriverFixture::DriverFixture() {
  EFI_STATUS s = AcpiTableDriverEntry(env.CoreImageHandle(), env.SystemTable());
  EXPECT_EQ(s, EFI_SUCCESS);
  table = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(env.FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
  sdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(env.FindProtocol(EFI_ACPI_SDT_PROTOCOL_GUID));
  if (!table || !sdt) throw std::runtime_error("the driver installed no table or SDT protocol");
}

DriverFixture::~DriverFixture() {
  // Runs before the member env is destroyed, so the protocol still works here. A test must not
  // close a handle from Body itself, or it would be closed twice.
  for (AmlHandle* h : opened_) sdt->Close(h);
}

UINTN DriverFixture::Install(const Bytes& t) {
  UINTN key = 0;
  EFI_STATUS s = table->InstallAcpiTable(table, t.data(), t.size(), &key);
  if (s != EFI_SUCCESS) throw std::runtime_error("InstallAcpiTable failed");
  return key;
}

// Tries index after index until the key matches; the error past the last table ends the loop. The
// pointer leads to the stored bytes themselves, so writing through it changes the table.
uint8_t* DriverFixture::Stored(UINTN key) {
  for (UINTN i = 0;; ++i) {
    EFI_ACPI_SDT_HEADER* t;
    EFI_ACPI_TABLE_VERSION v;
    UINTN k;
    if (sdt->GetAcpiTable(i, &t, &v, &k) != EFI_SUCCESS) throw std::runtime_error("no stored table with that key");
    if (k == key) return reinterpret_cast<uint8_t*>(t);
  }
}

AmlHandle* DriverFixture::Body(UINTN key) {
  EFI_ACPI_HANDLE h = nullptr;
  if (sdt->OpenSdt(key, &h) != EFI_SUCCESS) throw std::runtime_error("OpenSdt failed");
  opened_.push_back(AsAmlHandle(h));
  return AsAmlHandle(h);
}

std::vector<DriverFixture::Found> DriverFixture::Walk(const uint8_t* table, EFI_ACPI_HANDLE parent) {
  std::vector<Found> out;
  WalkInto(table, parent, -1, out, 0);
  return out;
}

// Returns void because gtest's ASSERT macros need that, hence the out parameter. A failed
// assertion ends only this level of the recursion.
void DriverFixture::WalkInto(const uint8_t* table, EFI_ACPI_HANDLE parent, long parentIndex, std::vector<Found>& out,
                             int depth) {
  ASSERT_LT(depth, 64) << "runaway walk";
  // For a table body handle this stays as it is, so all its children count as body. An object
  // without OPC_CHILDREN gets its own end instead, so its children all count as operands.
  UINT8* bodyStart = AsAmlHandle(parent)->Start;
  if (AsAmlHandle(parent)->Signature == AML_HANDLE_OBJECT_SIGNATURE &&
      (AsAmlHandle(parent)->OpcodeRow->Flags & OPC_CHILDREN)) {
    ASSERT_EQ(ObjectBodyStart(AsAmlHandle(parent), &bodyStart), EFI_SUCCESS);
  } else if (AsAmlHandle(parent)->Signature == AML_HANDLE_OBJECT_SIGNATURE) {
    bodyStart = AsAmlHandle(parent)->Start + AsAmlHandle(parent)->Extent;
  }
  EFI_ACPI_HANDLE child = nullptr;
  for (;;) {
    EFI_ACPI_HANDLE previous = child;
    ASSERT_EQ(sdt->GetChild(parent, &child), EFI_SUCCESS) << "GetChild failed after offset "
                                                          << (previous ? AsAmlHandle(previous)->Start - table : 0);
    // The previous child can be closed only now, since GetChild needed it to find the next one.
    if (previous) sdt->Close(previous);
    if (!child) return;
    AmlHandle* h = AsAmlHandle(child);
    EFI_ACPI_DATA_TYPE type;
    const void* data;
    UINTN size;
    ASSERT_EQ(sdt->GetOption(child, 0, &type, &data, &size), EFI_SUCCESS);
    auto* op = static_cast<const uint8_t*>(data);
    out.push_back({static_cast<uint32_t>(h->Start - table), Bytes(op, op + size), h->Extent, h->OpcodeRow, parentIndex,
                   h->Start >= bodyStart});
    // The child was pushed just before, so its index is the last one, and a parent stands ahead of
    // its children in out.
    WalkInto(table, child, static_cast<long>(out.size() - 1), out, depth + 1);
  }
}

}  // namespace amltest
