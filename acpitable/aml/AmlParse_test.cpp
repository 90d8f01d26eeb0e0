// The AML parser and the handle operations, on hand-built AML where the exact bytes matter and on
// iasl-compiled tables for the object tree as a whole.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "acpitable/aml/AmlTestSupport.h"

namespace {

using namespace amltest;

struct AmlParse : ::testing::Test {
  DriverFixture d;

  // Installs a hand-built SSDT around `body` and returns the body's first byte in the stored copy.
  uint8_t* StoreBody(const Bytes& body) {
    UINTN key = d.Install(MakeTable("SSDT", body));
    return d.Stored(key) + 36;
  }
};

TEST(AmlOpcodeTable, EveryRowIsFoundByItsOwnBytesAndUnknownOpcodesByNone) {
  for (const AmlOpcodeInfo& row : AmlOpcodeTable) {
    uint8_t bytes[2] = {row.LeadByte, row.SecondByte};
    EXPECT_EQ(FindOpcodeInfo(bytes, 2), &row) << std::hex << int(row.LeadByte) << " " << int(row.SecondByte);
    EXPECT_LE(row.OperandCount, 6u);
    for (UINT32 i = row.OperandCount; i < 6; ++i) EXPECT_EQ(row.OperandFormat[i], ARG_NONE);
  }
  const Bytes unknown[] = {{0x02}, {0x16}, {0x9A}, {0xFE}, {0x5B, 0x00}, {0x5B, 0x34}, {0x5B, 0x89}};
  for (const Bytes& u : unknown) EXPECT_EQ(FindOpcodeInfo(u.data(), u.size()), nullptr) << std::hex << int(u.back());
  // An extended-opcode prefix with no room for its second byte, and an empty buffer.
  const uint8_t ext[] = {0x5B, 0x82};
  EXPECT_EQ(FindOpcodeInfo(ext, 1), nullptr);
  EXPECT_EQ(FindOpcodeInfo(ext, 0), nullptr);
}

TEST(AmlOpcodeTable, OperandListsFollowTheAmlGrammar) {
  struct Case {
    Bytes op;
    UINT32 count;
    UINT32 formats[6];
    UINT32 flags;
  } cases[] = {
      {{0x14}, 2, {ARG_NAME, ARG_U8}, OPC_PKGLEN | OPC_CHILDREN | OPC_NAMED},  // Method
      // External: it declares a name of another table and defines none, so it is no named object.
      {{0x15}, 3, {ARG_NAME, ARG_U8, ARG_U8}, 0},
      {{0x5B, 0x80}, 4, {ARG_NAME, ARG_U8, ARG_OBJECT, ARG_OBJECT}, OPC_NAMED},  // OperationRegion
      {{0x5B, 0x83}, 4, {ARG_NAME, ARG_U8, ARG_U32, ARG_U8}, OPC_PKGLEN | OPC_CHILDREN | OPC_NAMED},
      {{0x9E}, 4, {ARG_OBJECT, ARG_OBJECT, ARG_OBJECT, ARG_OBJECT}, 0},  // Mid: source, index, length, target
      {{0x89}, 6, {ARG_OBJECT, ARG_U8, ARG_OBJECT, ARG_U8, ARG_OBJECT, ARG_OBJECT}, 0},  // Match
      {{0x11}, 1, {ARG_OBJECT}, OPC_PKGLEN},            // Buffer: its byte list is no child list
      {{0x12}, 1, {ARG_U8}, OPC_PKGLEN | OPC_CHILDREN},  // Package
      {{0xA1}, 0, {}, OPC_PKGLEN | OPC_CHILDREN},        // Else
      {{0x5C}, 0, {}, OPC_NAME_LEAD},
  };
  for (const Case& c : cases) {
    const AmlOpcodeInfo* row = FindOpcodeInfo(c.op.data(), c.op.size());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->OperandCount, c.count) << std::hex << int(c.op.back());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(row->OperandFormat[i], c.formats[i]) << std::hex << int(c.op.back());
    EXPECT_EQ(row->Flags, c.flags) << std::hex << int(c.op.back());
  }
}

TEST(AmlParsePrimitives, PkgLength) {
  struct Case {
    Bytes in;
    bool ok;
    UINT32 value;
    UINTN used;
  } cases[] = {
      {{0x3F}, true, 0x3F, 1},
      {{0x4A, 0x12}, true, 0x12A, 2},
      {{0x8F, 0x34, 0x12}, true, 0x1234F, 3},
      {{0xC1, 0x01, 0x02, 0x03}, true, 0x0302011, 4},
      {{0x4A}, false, 0, 0},        // its second byte lies outside the room
      {{0xC1, 0x01, 0x02}, false, 0, 0},
      {{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    UINT32 value = 0;
    UINTN used = 0;
    ASSERT_EQ(DecodePkgLength(c.in.data(), c.in.size(), &value, &used), c.ok) << c.in.size();
    if (!c.ok) continue;
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(used, c.used);
  }
}

TEST(AmlParsePrimitives, NameStrings) {
  struct Case {
    Bytes in;
    long size;  // -1: refused
  } cases[] = {
      {B("ABCD"), 4},
      {B("_SB_PCI0"), 4},                       // a single segment: the rest is not part of it
      {B("\\ABCD"), 5},
      {B("^^AB_9"), 6},
      {Cat({{0x2E}, B("_SB_PCI0")}), 9},
      {Cat({{0x2F, 0x03}, B("AAAABBBBCCCC")}), 14},
      {Cat({{0x5C, 0x2F, 0x03}, B("AAAABBBBCCCC")}), 15},
      {{0x5C, 0x00}, 2},                        // the root alone
      {{0x00}, -1},                             // a lone NullName
      {{0x5E, 0x00}, -1},                       // a parent prefix and no segment
      {{0x5C, 0x5C, 0x00}, -1},
      {B("aBCD"), -1},                          // lower case is no name character
      {B("1ABC"), -1},                          // a segment may not start with a digit
      {B("AB-D"), -1},
      {B("ABC"), -1},                           // truncated by the room
      {Cat({{0x2E}, B("_SB_PCI")}), -1},
      {{0x2F, 0x00}, -1},                       // a multi-name of no segment
      {Cat({{0x2F, 0x03}, B("AAAABBBB")}), -1}, // fewer segments than counted
      {{0x2F}, -1},
  };
  for (const Case& c : cases) {
    UINTN size = 0;
    bool ok = MeasureNameString(c.in.data(), c.in.size(), &size);
    EXPECT_EQ(ok, c.size >= 0) << std::string(c.in.begin(), c.in.end());
    if (ok && c.size >= 0) EXPECT_EQ(size, static_cast<UINTN>(c.size));
  }
}

TEST_F(AmlParse, NameOpOperandsAsTheProtocolReportsThem) {
  // Name (ABCD, 0x05) followed by Name (EFGH, ABCD): a data object and a name as the value.
  uint8_t* body = StoreBody(Cat({{0x08}, B("ABCD"), {0x0A, 0x05}, {0x08}, B("EFGH"), B("ABCD")}));
  AmlHandle* h = nullptr;
  ASSERT_EQ(OpenObjectAt(body, 16, &h), EFI_SUCCESS);
  EXPECT_EQ(h->Extent, 7u);
  struct Want {
    UINTN index;
    EFI_ACPI_DATA_TYPE type;
    UINTN offset, size;
  } wants[] = {{0, EFI_ACPI_DATA_TYPE_OPCODE, 0, 1},
               {1, EFI_ACPI_DATA_TYPE_NAME_STRING, 1, 4},
               {2, EFI_ACPI_DATA_TYPE_CHILD, 5, 2}};  // the whole BytePrefix object
  for (const Want& w : wants) {
    EFI_ACPI_DATA_TYPE type;
    const void* data;
    UINTN size;
    ASSERT_EQ(d.sdt->GetOption(h, w.index, &type, &data, &size), EFI_SUCCESS);
    EXPECT_EQ(type, w.type) << w.index;
    EXPECT_EQ(static_cast<const uint8_t*>(data), body + w.offset) << w.index;
    EXPECT_EQ(size, w.size) << w.index;
  }
  EFI_ACPI_DATA_TYPE type = 99;
  const void* data = nullptr;
  UINTN size = 77;
  EXPECT_EQ(d.sdt->GetOption(h, 3, &type, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_ACPI_DATA_TYPE_NONE);
  EXPECT_EQ(data, nullptr);  // untouched
  EXPECT_EQ(size, 77u);

  AmlHandle* named = nullptr;
  ASSERT_EQ(OpenObjectAt(body + 7, 9, &named), EFI_SUCCESS);
  ASSERT_EQ(d.sdt->GetOption(named, 2, &type, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_ACPI_DATA_TYPE_NAME_STRING);
  EXPECT_EQ(size, 4u);

  // The value written through SetOption starts at the prefix byte.
  const uint8_t word[] = {0x0A, 0x2A};
  EXPECT_EQ(d.sdt->SetOption(h, 2, word, 2), EFI_SUCCESS);
  EXPECT_EQ(body[5], 0x0A);
  EXPECT_EQ(body[6], 0x2A);
  EXPECT_TRUE(h->Changed);
  EXPECT_EQ(d.sdt->SetOption(h, 3, word, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.sdt->GetOption(d.Body(1), 0, &type, &data, &size), EFI_INVALID_PARAMETER);  // a body handle
  d.sdt->Close(h);
  d.sdt->Close(named);
}

// If (Zero) { External (\_SB.PCI0, DeviceObj, 0) } Name (AFTR, One), as compilers emit it: the
// External has its three operands and no children, and the walk goes on past it.
TEST_F(AmlParse, ExternalOperandsAndTheObjectsAfterIt) {
  Bytes external = Cat({{0x15, 0x5C, 0x2E}, B("_SB_PCI0"), {0x06, 0x00}});
  Bytes body = Cat({{0xA0, static_cast<uint8_t>(2 + external.size()), 0x00}, external, {0x08}, B("AFTR"), {0x01}});
  uint8_t* p = StoreBody(body);
  AmlHandle* h = nullptr;
  ASSERT_EQ(OpenObjectAt(p + 3, body.size() - 3, &h), EFI_SUCCESS);
  EXPECT_EQ(h->Extent, external.size());
  struct Want {
    UINTN index;
    EFI_ACPI_DATA_TYPE type;
    UINTN offset, size;
  } wants[] = {{1, EFI_ACPI_DATA_TYPE_NAME_STRING, 1, 10}, {2, EFI_ACPI_DATA_TYPE_UINT, 11, 1},
               {3, EFI_ACPI_DATA_TYPE_UINT, 12, 1}, {4, EFI_ACPI_DATA_TYPE_NONE, 0, 0}};
  for (const Want& w : wants) {
    EFI_ACPI_DATA_TYPE type;
    const void* data = nullptr;
    UINTN size = 0;
    ASSERT_EQ(d.sdt->GetOption(h, w.index, &type, &data, &size), EFI_SUCCESS) << w.index;
    EXPECT_EQ(type, w.type) << w.index;
    if (w.type == EFI_ACPI_DATA_TYPE_NONE) continue;
    EXPECT_EQ(static_cast<const uint8_t*>(data), p + 3 + w.offset) << w.index;
    EXPECT_EQ(size, w.size) << w.index;
  }
  EFI_ACPI_HANDLE child = nullptr;
  EXPECT_EQ(d.sdt->GetChild(h, &child), EFI_SUCCESS);
  EXPECT_EQ(child, nullptr);  // no operand object, no body
  d.sdt->Close(h);
  // From the table body: the If, then the Name after it.
  auto found = d.Walk(p - 36, d.Body(1));
  std::vector<uint32_t> tops;
  for (const auto& f : found)
    if (f.parent < 0) tops.push_back(f.offset);
  EXPECT_EQ(tops, (std::vector<uint32_t>{36, static_cast<uint32_t>(36 + 3 + external.size())}));
}

TEST_F(AmlParse, SetOptionOnARegionSpaceAndTheChecksumAfterClose) {
  // OperationRegion (REG0, SystemIO, 0x80, 0x10)
  Bytes body = Cat({{0x5B, 0x80}, B("REG0"), {0x01, 0x0A, 0x80, 0x0A, 0x10}});
  UINTN key = d.Install(MakeTable("SSDT", body));
  uint8_t* table = d.Stored(key);
  EFI_ACPI_HANDLE h = nullptr;
  ASSERT_EQ(d.sdt->Open(table + 36, &h), EFI_SUCCESS);
  const uint8_t one[] = {0x00}, two[] = {0x00, 0x00};
  EXPECT_EQ(d.sdt->SetOption(h, 2, two, 2), EFI_BAD_BUFFER_SIZE);
  EXPECT_FALSE(AsAmlHandle(h)->Changed);
  EXPECT_EQ(table[42], 0x01);
  EXPECT_EQ(d.sdt->SetOption(h, 2, one, 0), EFI_SUCCESS);  // nothing written, still a change
  EXPECT_EQ(table[42], 0x01);
  EXPECT_EQ(d.sdt->SetOption(h, 2, one, 1), EFI_SUCCESS);
  EXPECT_EQ(table[42], 0x00);
  EXPECT_FALSE(ChecksumOk(table));  // stale until the handle is closed
  EXPECT_EQ(d.sdt->Close(h), EFI_SUCCESS);
  EXPECT_TRUE(ChecksumOk(table));
}

TEST_F(AmlParse, ChildrenOfADeviceAndOfATableBody) {
  // Body: a bare name, then Device (DEV0) { Name (_ADR, Zero)  Method (MTH0, 0) { Return (One) } }
  Bytes device = Cat({{0x5B, 0x82, 0x14}, B("DEV0"), {0x08}, B("_ADR"), {0x00}, {0x14, 0x08}, B("MTH0"),
                      {0x00, 0xA4, 0x01}});
  ASSERT_EQ(device.size(), 22u);
  uint8_t* body = StoreBody(Cat({B("ABCD"), device, {0x01}}));
  AmlHandle* root = d.Body(1);

  EFI_ACPI_HANDLE child = nullptr;
  ASSERT_EQ(d.sdt->GetChild(root, &child), EFI_SUCCESS);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(AsAmlHandle(child)->Start, body + 4);  // the name was stepped over
  EXPECT_EQ(AsAmlHandle(child)->Extent, device.size());
  EFI_ACPI_HANDLE dev = child;

  std::vector<std::pair<long, UINTN>> seen;  // offset in the body, extent
  EFI_ACPI_HANDLE c = nullptr;
  for (;;) {
    ASSERT_EQ(d.sdt->GetChild(dev, &c), EFI_SUCCESS);
    if (!c) break;
    seen.emplace_back(AsAmlHandle(c)->Start - body, AsAmlHandle(c)->Extent);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<long, UINTN>>{{11, 6}, {17, 9}}));

  // The table body goes on with OneOp after the device, then ends.
  child = dev;
  ASSERT_EQ(d.sdt->GetChild(root, &child), EFI_SUCCESS);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(AsAmlHandle(child)->Start, body + 4 + device.size());
  ASSERT_EQ(d.sdt->GetChild(root, &child), EFI_SUCCESS);
  EXPECT_EQ(child, nullptr);

  // A previous handle that is no object handle is refused.
  EFI_ACPI_HANDLE notChild = root;
  EXPECT_EQ(d.sdt->GetChild(dev, &notChild), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.sdt->GetChild(nullptr, &c), EFI_INVALID_PARAMETER);
}

TEST_F(AmlParse, OperandObjectsComeBeforeBodyObjects) {
  // If (LEqual (Arg0, One)) { Return (Zero) } : the predicate first, then the ReturnOp.
  uint8_t* body = StoreBody({0xA0, 0x06, 0x93, 0x68, 0x01, 0xA4, 0x00, 0x00});
  AmlHandle* ifop = nullptr;
  ASSERT_EQ(OpenObjectAt(body, 8, &ifop), EFI_SUCCESS);
  EXPECT_EQ(ifop->Extent, 7u);
  std::vector<long> starts;
  AmlHandle* c = nullptr;
  for (;;) {
    ASSERT_EQ(AmlGetChild(ifop, &c), EFI_SUCCESS);
    if (!c) break;
    starts.push_back(c->Start - body);
  }
  // The trailing ZeroOp lies outside the IfOp's package and is not its child.
  EXPECT_EQ(starts, (std::vector<long>{2, 5}));
  FreeAmlHandle(ifop);
}

// Each malformed construct is refused with EFI_INVALID_PARAMETER wherever it is met, and the
// table stays as it was.
TEST(AmlMalformed, IsRefusedAndChangesNothing) {
  struct Case {
    const char* what;
    Bytes body;
    bool first;  // the body's first object is the malformed one
  } cases[] = {
      {"PkgLength past the table", Cat({{0x10, 0x20}, B("ABCD")}), true},
      {"PkgLength past its parent", Cat({{0x10, 0x0B}, B("ABCD"), {0x10, 0x10}, B("EFGH"), {0x00}}), false},
      {"PkgLength shorter than its own bytes", Cat({{0x10, 0x40, 0x00}, B("ABCD")}), true},
      {"bad name character", Cat({{0x08}, B("AB-D"), {0x00}}), true},
      {"truncated name", Cat({{0x08}, B("AB")}), true},
      {"NullName as the defined name", {0x08, 0x00, 0x00}, true},
      {"opcode with no row", {0x70, 0x02, 0x60}, true},
      {"opcode with no row in a body", Cat({{0x10, 0x06}, B("ABCD"), {0x02}}), false},
      {"operand missing at the end of the table", {0x70, 0x60}, true},
      {"operand missing at the end of its package", Cat({{0x14, 0x07}, B("MTH0"), {0x00, 0x70}, {0x60}}), false},
      {"string without its terminator", {0x0D, 'a', 'b'}, true},
      {"extended prefix at the end", {0x5B}, true},
      {"integer cut short", {0x0C, 0x01, 0x02}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverFixture local;
    UINTN key = local.Install(MakeTable("SSDT", c.body));
    uint8_t* table = local.Stored(key);
    Bytes before(table, table + 36 + c.body.size());

    EFI_ACPI_HANDLE h = reinterpret_cast<EFI_ACPI_HANDLE>(0x1234);
    EFI_STATUS open = local.sdt->Open(table + 36, &h);
    if (c.first) {
      EXPECT_EQ(open, EFI_INVALID_PARAMETER);
      EXPECT_EQ(h, reinterpret_cast<EFI_ACPI_HANDLE>(0x1234));
    } else {
      EXPECT_EQ(open, EFI_SUCCESS);
    }
    // A full walk from the body meets the construct and stops there.
    std::function<EFI_STATUS(EFI_ACPI_HANDLE)> walk = [&](EFI_ACPI_HANDLE parent) {
      EFI_ACPI_HANDLE child = nullptr;
      for (;;) {
        EFI_STATUS s = local.sdt->GetChild(parent, &child);
        if (s != EFI_SUCCESS || !child) return s;
        if ((s = walk(child)) != EFI_SUCCESS) return s;
      }
    };
    AmlHandle* root = local.Body(key);
    EXPECT_EQ(walk(root), EFI_INVALID_PARAMETER);
    EFI_ACPI_HANDLE found = reinterpret_cast<EFI_ACPI_HANDLE>(0x1234);
    EFI_STATUS find = local.sdt->FindPath(root, const_cast<char*>("\\ABCD.EFGH"), &found);
    EXPECT_TRUE(find == EFI_INVALID_PARAMETER || (find == EFI_SUCCESS && found == nullptr)) << find;
    EXPECT_EQ(Bytes(table, table + before.size()), before);
  }
}

// Nested operand objects (Store (Store (Store (...)))) are parsed recursively: the depth is
// bounded so that hostile AML cannot run the parser off its stack.
TEST_F(AmlParse, NestingDepthIsBounded) {
  auto nested = [](size_t depth) {
    Bytes b(depth, 0x70);     // StoreOp, each one's source the next StoreOp
    b.push_back(0x60);        // innermost source: Local0
    b.insert(b.end(), depth, 0x61);  // each one's target: Local1
    return b;
  };
  {
    Bytes ok = nested(AML_MAX_DEPTH);
    uint8_t* body = StoreBody(ok);
    AmlHandle* h = nullptr;
    ASSERT_EQ(OpenObjectAt(body, ok.size(), &h), EFI_SUCCESS);
    EXPECT_EQ(h->Extent, ok.size());
    FreeAmlHandle(h);
  }
  Bytes deep = nested(AML_MAX_DEPTH + 1);
  uint8_t* body = StoreBody(deep);
  AmlHandle* h = nullptr;
  EXPECT_EQ(OpenObjectAt(body, deep.size(), &h), EFI_INVALID_PARAMETER);
  Bytes far = nested(100000);
  body = StoreBody(far);
  EXPECT_EQ(OpenObjectAt(body, far.size(), &h), EFI_INVALID_PARAMETER);
}

// GetChild measures an operand child while it parses the parent's operands, and hands out
// that measure: it must be the handle Open gives on the same byte, at every level of a chain
// nested to the bound, for the first operand (the nested StoreOp) and the one after it.
TEST_F(AmlParse, AnOperandChildIsTheObjectOpenFindsThere) {
  Bytes chain(AML_MAX_DEPTH, 0x70);  // StoreOp (StoreOp (... (Local0, Local1) ...), Local1)
  chain.push_back(0x60);
  chain.insert(chain.end(), AML_MAX_DEPTH, 0x61);
  uint8_t* body = StoreBody(chain);
  uint8_t* end = body + chain.size();
  AmlHandle* parent = nullptr;
  ASSERT_EQ(OpenObjectAt(body, chain.size(), &parent), EFI_SUCCESS);
  size_t levels = 0, children = 0;
  while (parent) {
    AmlHandle* nested = nullptr;
    AmlHandle* c = nullptr;
    for (;;) {
      AmlHandle* previous = c;
      ASSERT_EQ(AmlGetChild(parent, &c), EFI_SUCCESS);
      if (previous && previous != nested) FreeAmlHandle(previous);
      if (!c) break;
      ++children;
      AmlHandle* opened = nullptr;
      ASSERT_EQ(OpenObjectAt(c->Start, static_cast<UINTN>(end - c->Start), &opened), EFI_SUCCESS);
      EXPECT_EQ(c->Signature, opened->Signature);
      EXPECT_EQ(c->Extent, opened->Extent) << "level " << levels << ", offset " << (c->Start - body);
      EXPECT_EQ(c->OpcodeRow, opened->OpcodeRow);
      FreeAmlHandle(opened);
      if (c->Start[0] == 0x70) nested = c;
    }
    FreeAmlHandle(parent);
    parent = nested;
    ++levels;
  }
  EXPECT_EQ(levels, AML_MAX_DEPTH);
  EXPECT_EQ(children, 2 * AML_MAX_DEPTH);
}

TEST_F(AmlParse, ChildStartOutsideTheParentIsRefused) {
  uint8_t* body = StoreBody(Cat({{0x10, 0x07}, B("ABCD"), {0x01, 0x00}, {0x01}}));
  AmlHandle* scope = nullptr;
  ASSERT_EQ(OpenObjectAt(body, 9, &scope), EFI_SUCCESS);
  EXPECT_EQ(scope->Extent, 8u);
  UINT8* next = nullptr;
  EXPECT_EQ(NextRootChild(scope, body - 1, &next), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextRootChild(scope, body + 6, &next), EFI_SUCCESS);
  EXPECT_EQ(next, body + 6);
  EXPECT_EQ(NextRootChild(scope, body + 9, &next), EFI_SUCCESS);  // past the end: nothing
  EXPECT_EQ(next, nullptr);
  FreeAmlHandle(scope);
}

}  // namespace

namespace {

// Row groups of the opcode table: rows with the same operand list and flags.
const std::vector<std::vector<Bytes>>& RowGroups() {
  static const std::vector<std::vector<Bytes>> groups = {
      {{0x00}, {0x01}, {0x60}, {0x61}, {0x62}, {0x63}, {0x64}, {0x65}, {0x66}, {0x67}, {0x68}, {0x69},
       {0x6A}, {0x6B}, {0x6C}, {0x6D}, {0x6E}, {0x9F}, {0xA3}, {0xA5}, {0xCC}, {0xFF}, {0x5B, 0x30},
       {0x5B, 0x31}, {0x5B, 0x33}},
      {{0xA1}},
      {{0x0A}},
      {{0x0B}},
      {{0x0C}},
      {{0x0E}},
      {{0x0D}},
      {{0x10}, {0x5B, 0x82}, {0x5B, 0x85}},
      {{0x5B, 0x02}},
      {{0x06}},
      {{0x08}},
      {{0x5B, 0x20}},
      {{0x14}},
      {{0x5B, 0x01}},
      {{0x5B, 0x81}},
      {{0x5B, 0x84}},
      {{0x5B, 0x83}},
      {{0x5B, 0x80}},
      {{0x5B, 0x88}},
      {{0x5B, 0x86}},
      {{0x5B, 0x87}},
      {{0x11}},
      {{0x12}},
      {{0x13}, {0xA0}, {0xA2}},
      {{0x71}, {0x75}, {0x76}, {0x83}, {0x87}, {0x8E}, {0x92}, {0xA4}, {0x5B, 0x21}, {0x5B, 0x22}, {0x5B, 0x24},
       {0x5B, 0x26}, {0x5B, 0x27}, {0x5B, 0x2A}},
      {{0x70}, {0x80}, {0x81}, {0x82}, {0x86}, {0x90}, {0x91}, {0x93}, {0x94}, {0x95}, {0x96}, {0x97}, {0x98},
       {0x99}, {0x9D}, {0x5B, 0x12}, {0x5B, 0x25}, {0x5B, 0x28}, {0x5B, 0x29}},
      {{0x5B, 0x23}},
      {{0x72}, {0x73}, {0x74}, {0x77}, {0x79}, {0x7A}, {0x7B}, {0x7C}, {0x7D}, {0x7E}, {0x7F}, {0x84}, {0x85},
       {0x88}, {0x9C}},
      {{0x8A}, {0x8B}, {0x8C}, {0x8D}, {0x8F}},
      {{0x5B, 0x13}},
      {{0x78}, {0x9E}},
      {{0x5B, 0x32}},
      {{0x89}},
      {{0x5B, 0x1F}},
  };
  return groups;
}

// The iasl-compiled test tables, walked through the protocol as a whole, against iasl's own
// source listing: every AML statement iasl placed at an offset is an object the walk reached
// (or a name, such as a method call, which the walk steps over, or bytes inside a buffer or
// field list, which hold no objects).
TEST(AmlCompiledTables, TheWalkReachesEveryStatementIaslEmitted) {
  std::set<Bytes> seenOpcodes;
  std::set<uint8_t> namePrefixes;  // first bytes of the NAME_STRING operands seen
  for (const std::string& name : TestTables()) {
    SCOPED_TRACE(name);
    DriverFixture d;
    Bytes aml = CompiledTable(name);
    UINTN key = d.Install(aml);
    uint8_t* table = d.Stored(key);
    auto found = d.Walk(table, d.Body(key));
    ASSERT_FALSE(found.empty());

    std::map<uint32_t, const DriverFixture::Found*> byOffset;
    for (const auto& f : found) {
      byOffset[f.offset] = &f;
      seenOpcodes.insert(f.opcode);
      // Every object lies inside the table, and every operand of it parses.
      EXPECT_LE(f.offset + f.extent, aml.size());
      AmlHandle* h = nullptr;
      ASSERT_EQ(OpenObjectAt(table + f.offset, aml.size() - f.offset, &h), EFI_SUCCESS);
      for (UINTN i = 1; i <= f.row->OperandCount; ++i) {
        EFI_ACPI_DATA_TYPE type;
        const void* data;
        UINTN size;
        ASSERT_EQ(d.sdt->GetOption(h, i, &type, &data, &size), EFI_SUCCESS) << f.offset << " operand " << i;
        if (type == EFI_ACPI_DATA_TYPE_NAME_STRING) namePrefixes.insert(*static_cast<const uint8_t*>(data));
      }
      FreeAmlHandle(h);
    }
    auto insideOpaque = [&](uint32_t off) {
      for (const auto& f : found) {
        bool opaque = (f.row->Flags & OPC_PKGLEN) && !(f.row->Flags & OPC_CHILDREN);
        if (opaque && off > f.offset && off < f.offset + f.extent) return true;
      }
      return false;
    };
    // The other way round: each statement of a body (a method, a scope, a device, a branch or a
    // loop) begins one of iasl's listing rows, except the If of an ElseIf, which shares the row
    // of its Else, the elements of a package, and the arguments of a method call, which the walk
    // cannot tell from statements (it does not know how many arguments a method takes).
    auto listing = ListingOffsets(name);
    std::vector<std::string> methods;
    for (const auto& e : NamespaceListing(name)) {
      if (e.type == "Method") methods.push_back(e.path.substr(e.path.size() - 4));  // its last segment
    }
    for (const auto& f : found) {
      if (!f.body || f.parent < 0 || listing.rows.count(f.offset)) continue;
      const auto& parent = found[static_cast<size_t>(f.parent)];
      bool elseIf = parent.opcode == Bytes{0xA1} && f.opcode == Bytes{0xA0};
      bool element = parent.opcode == Bytes{0x12} || parent.opcode == Bytes{0x13};
      bool argument = false;
      for (const auto& m : methods) argument = argument || listing.TextAt(f.offset).find(m + " (") != std::string::npos;
      EXPECT_TRUE(elseIf || element || argument)
          << "the walk found an object at " << f.offset << " (opcode " << std::hex << int(f.opcode.back())
          << std::dec << ") where iasl began no statement";
    }
    for (uint32_t off : listing.firsts) {
      const std::string& text = listing.rows[off];
      if (off < 36) continue;  // the header
      if (byOffset.count(off) || insideOpaque(off)) continue;
      UINTN size;
      EXPECT_TRUE(MeasureNameString(table + off, aml.size() - off, &size))
          << "iasl emitted \"" << text << "\" at " << off << ", which the walk did not reach";
    }
  }
  for (const auto& group : RowGroups()) {
    bool any = false;
    for (const Bytes& op : group) any = any || seenOpcodes.count(op);
    EXPECT_TRUE(any) << "no object of the group of opcode " << std::hex << int(group[0].back());
  }
  for (uint8_t prefix : {uint8_t{'\\'}, uint8_t{'^'}, uint8_t{0x2E}, uint8_t{0x2F}, uint8_t{'_'}}) {
    EXPECT_TRUE(namePrefixes.count(prefix)) << "no name starting with " << std::hex << int(prefix);
  }
}

}  // namespace
