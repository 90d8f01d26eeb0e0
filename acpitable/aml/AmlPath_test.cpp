// FindPath: path text conversion, lookups on the iasl-compiled tables (against iasl's own
// namespace listing), and the name tree's choices for duplicate names and deep nesting.
#include <gtest/gtest.h>

#include <cstring>

#include "acpitable/aml/AmlTestSupport.h"

namespace {

using namespace amltest;

TEST(AslPathToAml, PathTextsBecomeNameStrings) {
  struct Case {
    std::string text;
    Bytes aml;  // empty: refused
  } cases[] = {
      {"\\_SB.PCI0", Cat({{0x5C, 0x2E}, B("_SB_PCI0"), {0x00}})},
      {"^dev", Cat({{0x5E}, B("DEV_"), {0x00}})},
      {"\\", {0x5C, 0x00}},
      {"A.B.C", Cat({{0x2F, 0x03}, B("A___B___C___"), {0x00}})},
      {"pci", Cat({B("PCI_"), {0x00}})},
      {"^^_sb.p1", Cat({{0x5E, 0x5E, 0x2E}, B("_SB_P1__"), {0x00}})},
      {"\\_SB.", Cat({{0x5C}, B("_SB_"), {0x00}})},  // a '.' right before the end ends the list
      {"", {0x00}},
      {"PCI05", {}},     // five characters
      {"1ABC", {}},      // four characters starting with a digit
      {"A..B", {}},      // an empty segment
      {".A", {}},
      {"\\.", {}},
      {"A-B", {}},
      {"\\^A", {}},      // a parent prefix after the root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DriverFixture d;  // pool for the conversion
    UINT8* aml = nullptr;
    EFI_STATUS s = AslPathToAml(c.text.c_str(), &aml);
    if (c.aml.empty()) {
      EXPECT_EQ(s, EFI_INVALID_PARAMETER);
      continue;
    }
    ASSERT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(Bytes(aml, aml + c.aml.size()), c.aml);
  }
}

TEST(AslPathToAml, AtMost255Segments) {
  DriverFixture d;
  auto path = [](int n) {
    std::string p;
    for (int i = 0; i < n; ++i) p += (i ? ".A" : "A");
    return p;
  };
  UINT8* aml = nullptr;
  ASSERT_EQ(AslPathToAml(path(255).c_str(), &aml), EFI_SUCCESS);
  EXPECT_EQ(aml[0], 0x2F);
  EXPECT_EQ(aml[1], 255);
  EXPECT_EQ(aml[2 + 4 * 255], 0);
  EXPECT_EQ(AslPathToAml(path(256).c_str(), &aml), EFI_INVALID_PARAMETER);
}

struct FindPathTest : ::testing::Test {
  DriverFixture d;
  uint8_t* table = nullptr;
  AmlHandle* body = nullptr;

  UINTN Load(const Bytes& t) {
    UINTN key = d.Install(t);
    table = d.Stored(key);
    body = d.Body(key);
    return key;
  }
  // Finds `path` from `from`; returns the offset of the object found in the table, -1 for a
  // null handle, or -2 when the call failed (status in *status).
  long Find(EFI_ACPI_HANDLE from, const char* path, EFI_STATUS* status = nullptr) {
    EFI_ACPI_HANDLE out = reinterpret_cast<EFI_ACPI_HANDLE>(0x1);
    EFI_STATUS s = d.sdt->FindPath(from, const_cast<char*>(path), &out);
    if (status) *status = s;
    if (s != EFI_SUCCESS) return -2;
    if (!out) return -1;
    long offset = AsAmlHandle(out)->Start - table;
    EXPECT_EQ(d.sdt->Close(out), EFI_SUCCESS);
    return offset;
  }
  long Offset(const Bytes& pattern) {  // the first occurrence of pattern in the table
    UINT32 length;
    std::memcpy(&length, table + 4, 4);
    auto it = std::search(table, table + length, pattern.begin(), pattern.end());
    return it == table + length ? -3 : it - table;
  }
};

TEST_F(FindPathTest, TheBasicDsdt) {
  Load(CompiledTable("dsdt_basic"));
  long pci0 = Offset(Cat({{0x5B, 0x82}}));  // the first DeviceOp is PCI0
  ASSERT_GT(pci0, 0);
  EXPECT_EQ(Find(body, "\\_SB.PCI0"), pci0);
  EXPECT_EQ(Find(body, "_SB.PCI0"), pci0);  // from a table body every path starts at the root
  EXPECT_EQ(Find(body, "\\_sb.pci0"), pci0);
  EXPECT_EQ(Find(body, "\\_SB"), -1);       // only a Scope opens it
  EXPECT_EQ(Find(body, "\\_SB.PCI0._HID"), Offset(Cat({{0x08}, B("_HID")})));
  EXPECT_EQ(Find(body, "\\_SB.NONE"), -1);
  EXPECT_EQ(Find(body, "\\GBL0"), Offset(Cat({{0x08}, B("GBL0")})));
  // Names a method defines are entered under the method.
  EXPECT_EQ(Find(body, "\\_SB.PCI0.LPCB.GETV.TMPV"), Offset(Cat({{0x08}, B("TMPV")})));
  // A later Scope adds to a device; a multi-segment name reaches into it from the top level.
  EXPECT_EQ(Find(body, "\\_SB.PCI0.SCPN"), Offset(Cat({{0x08}, B("SCPN")})));
  EXPECT_EQ(Find(body, "\\_SB.PCI0.LPCB.MSEG"), Offset(Cat({{0x08, 0x2F, 0x04}})));

  EFI_STATUS s;
  EXPECT_EQ(Find(body, "\\_SB.PCI05", &s), -2);
  EXPECT_EQ(s, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Find(nullptr, "\\_SB", &s), -2);
  EXPECT_EQ(s, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Find(table, "\\_SB", &s), -2);  // no handle at all
  EXPECT_EQ(s, EFI_INVALID_PARAMETER);

  // The root alone gives a second body handle, closed on its own.
  EFI_ACPI_HANDLE root = nullptr;
  ASSERT_EQ(d.sdt->FindPath(body, const_cast<char*>("\\"), &root), EFI_SUCCESS);
  ASSERT_NE(root, nullptr);
  EXPECT_NE(root, body);
  EXPECT_EQ(AsAmlHandle(root)->Signature, AML_HANDLE_ROOT_SIGNATURE);
  EXPECT_EQ(AsAmlHandle(root)->Start, body->Start);
  EXPECT_EQ(AsAmlHandle(root)->Extent, body->Extent);
  EXPECT_EQ(d.sdt->Close(root), EFI_SUCCESS);

  // From an object handle a relative path starts at the object's own name.
  EFI_ACPI_HANDLE dev = nullptr;
  ASSERT_EQ(d.sdt->FindPath(body, const_cast<char*>("\\_SB.PCI0"), &dev), EFI_SUCCESS);
  EXPECT_EQ(Find(dev, "_HID"), Offset(Cat({{0x08}, B("_HID")})));
  long getv = Offset(B("GETV")) - 2;  // MethodOp and a one-byte PkgLength before the name
  ASSERT_EQ(table[getv], 0x14);
  EXPECT_EQ(Find(dev, "LPCB.GETV"), getv);
  EXPECT_EQ(Find(dev, "NONE"), -1);
  EXPECT_EQ(Find(dev, "\\GBL0"), -1);  // the tree of an object holds only the object's own names
  d.sdt->Close(dev);
}

// The oracle: for each test table, every name that iasl's namespace listing shows as defined by
// a named object is found from the table body, at the object that defines it (the listing row
// of that object names it). Names iasl predefines or only a Scope opens, names of field units
// and buffer fields (their opcodes define no name in the driver's table), and missing names give
// a null handle.
TEST_F(FindPathTest, EveryNameIaslListsIsFoundAtItsDefinition) {
  const std::set<std::string> predefined = {"\\_GPE", "\\_PR_", "\\_SB_", "\\_SI_", "\\_TZ_",
                                            "\\_REV", "\\_OS_", "\\_GL_", "\\_OSI"};
  const std::set<std::string> notNamed = {"RegionField", "BankField", "IndexField", "BufferField"};
  UINTN previous = 0;
  for (const std::string& name : TestTables()) {
    SCOPED_TRACE(name);
    // One DSDT at a time: the store refuses a second one.
    if (previous) ASSERT_EQ(d.table->UninstallAcpiTable(d.table, previous), EFI_SUCCESS);
    previous = Load(CompiledTable(name));
    Listing listing = ListingOffsets(name);
    const std::set<std::string> external = ExternalPaths(name);
    int defined = 0;
    for (const auto& e : NamespaceListing(name)) {
      SCOPED_TRACE(e.path + " " + e.type);
      long at = Find(body, e.path.c_str());
      // External declares names of other tables (and, on their paths, "Untyped" scopes).
      if (predefined.count(e.path) || notNamed.count(e.type) || external.count(e.path) || e.type == "Untyped") {
        EXPECT_EQ(at, -1);
        continue;
      }
      ASSERT_GE(at, 36);
      ++defined;
      std::string seg = e.path.substr(e.path.rfind('.') == std::string::npos ? 1 : e.path.rfind('.') + 1);
      while (seg.size() > 1 && seg.back() == '_') seg.pop_back();
      ASSERT_TRUE(listing.firsts.count(static_cast<uint32_t>(at))) << "no statement begins at " << at;
      EXPECT_NE(listing.rows[static_cast<uint32_t>(at)].find(seg), std::string::npos)
          << "found at " << at << ": " << listing.rows[static_cast<uint32_t>(at)];
      // The object found defines a name: its row says so.
      AmlHandle* h = nullptr;
      ASSERT_EQ(OpenObjectAt(table + at, body->Extent - (at - 36), &h), EFI_SUCCESS);
      EXPECT_TRUE(h->OpcodeRow->Flags & OPC_NAMED);
      FreeAmlHandle(h);
    }
    EXPECT_GT(defined, 8);
    if (name == "ssdt_external") EXPECT_GE(external.size(), 7u);
    EXPECT_EQ(Find(body, "\\NOPE.NOPE"), -1);
  }
}

}  // namespace

namespace {

// A name defined twice in one scope: the first definition keeps the node, and the second
// definition's children hang under it too, so they resolve as well.
TEST_F(FindPathTest, ASecondDefinitionAddsItsChildrenToTheFirst) {
  // Device (DUP0) { Name (AAAA, One) }  Device (DUP0) { Name (BBBB, One) Method (MTH0) { Name (CCCC, One) } }
  Bytes first = Cat({{0x5B, 0x82, 0x0B}, B("DUP0"), {0x08}, B("AAAA"), {0x01}});
  Bytes method = Cat({{0x14, 0x0C}, B("MTH0"), {0x00}, {0x08}, B("CCCC"), {0x01}});
  Bytes second = Cat({{0x5B, 0x82, static_cast<uint8_t>(11 + method.size())}, B("DUP0"), {0x08}, B("BBBB"), {0x01},
                      method});
  ASSERT_EQ(first.size(), 13u);
  ASSERT_EQ(method.size(), 13u);
  Load(MakeTable("SSDT", Cat({{0x10, static_cast<uint8_t>(1 + 2 + first.size() + second.size())}, {0x5C, 0x00},
                              first, second})));
  long scopeStart = 36;
  long firstAt = scopeStart + 4, secondAt = firstAt + 13;
  EXPECT_EQ(Find(body, "\\DUP0"), firstAt);
  EXPECT_EQ(Find(body, "\\DUP0.AAAA"), firstAt + 7);
  EXPECT_EQ(Find(body, "\\DUP0.BBBB"), secondAt + 7);
  EXPECT_EQ(Find(body, "\\DUP0.MTH0.CCCC"), secondAt + 13 + 7);

  // From the second device's own handle its relative names resolve too.
  EFI_ACPI_HANDLE dev = nullptr;
  ASSERT_EQ(d.sdt->Open(table + secondAt, &dev), EFI_SUCCESS);
  EXPECT_EQ(Find(dev, "MTH0.CCCC"), secondAt + 13 + 7);
  d.sdt->Close(dev);
}

// The name tree descends into object bodies recursively; nesting beyond AML_MAX_DEPTH levels is
// refused instead of running off the stack.
TEST_F(FindPathTest, NestingBeyondTheBoundIsRefused) {
  // `levels` nested Scopes named AAAA, the innermost one holding Name (LEAF, One).
  auto nested = [](size_t levels) {
    Bytes inner = Cat({{0x08}, B("LEAF"), {0x01}});
    for (size_t i = 0; i < levels; ++i) {
      uint32_t length = static_cast<uint32_t>(inner.size() + 4);
      int bytes = length + 1 < 0x40 ? 1 : length + 2 < 0x1000 ? 2 : length + 3 < 0x100000 ? 3 : 4;
      inner = Cat({{0x10}, PkgLength(length + bytes, bytes), B("AAAA"), inner});
    }
    return inner;
  };
  auto path = [](size_t levels) {
    std::string p = "\\";
    for (size_t i = 0; i < levels; ++i) p += "AAAA.";
    return p + "LEAF";
  };
  size_t ok = AML_MAX_DEPTH;
  Load(MakeTable("SSDT", nested(ok)));
  EXPECT_GT(Find(body, path(ok).c_str()), 36);

  UINTN key = d.Install(MakeTable("SSDT", nested(AML_MAX_DEPTH + 1)));
  EFI_ACPI_HANDLE out = reinterpret_cast<EFI_ACPI_HANDLE>(0x1);
  EXPECT_EQ(d.sdt->FindPath(d.Body(key), const_cast<char*>("\\AAAA.LEAF"), &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(out, reinterpret_cast<EFI_ACPI_HANDLE>(0x1));
}

// Malformed AML inside a body ends that body's names: what came before is still found.
TEST_F(FindPathTest, AMalformedObjectEndsItsBody) {
  // Scope (\) { Name (GOOD, One)  0x02 (no such opcode)  Name (LOST, One) }
  Load(MakeTable("SSDT", Cat({{0x10, 0x10, 0x5C, 0x00}, {0x08}, B("GOOD"), {0x01}, {0x02}, {0x08}, B("LOST"),
                              {0x01}})));
  EXPECT_EQ(Find(body, "\\GOOD"), 40);
  EXPECT_EQ(Find(body, "\\LOST"), -1);
}

}  // namespace
