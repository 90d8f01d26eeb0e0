// dxesim aml walk|find|set: the efi image of the driver, run in the emulated platform, against
// the same driver code linked into this test (the same table installed the same way), and the
// patched table judged by iasl.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "acpitable/aml/AmlTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace amltest;

int RunDxesim(const std::string& args, std::string* output) {
  std::string command = std::string(DXESIM_BINARY) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string OffsetText(long offset) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%04lX", offset);
  return b;
}

struct DxesimAml : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(fs::exists(DXESIM_BINARY)) << DXESIM_BINARY;
    const char* efi = std::getenv("DXE_EFI_DIR");
    ASSERT_TRUE(efi && fs::exists(fs::path(efi) / "AcpiTableDriver.efi")) << "DXE_EFI_DIR has no AcpiTableDriver.efi";
  }
};

TEST_F(DxesimAml, WalkListsTheSameObjectsAsTheLinkedDriver) {
  for (const std::string& name : TestTables()) {
    SCOPED_TRACE(name);
    std::string out;
    ASSERT_EQ(RunDxesim("aml walk " + TestDataPath(std::string(name) + ".aml"), &out), 0) << out;
    // One line per object: indentation, offset, opcode name, operands.
    static const std::regex line(R"(^( *)(0x[0-9A-F]{4}) (\w+)(.*)$)");
    std::vector<std::pair<size_t, std::string>> listed;  // (depth, offset)
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
      std::smatch m;
      if (std::regex_match(l, m, line)) listed.emplace_back(m[1].length() / 2, m[2]);
    }
    DriverFixture d;
    UINTN key = d.Install(CompiledTable(name));
    auto found = d.Walk(d.Stored(key), d.Body(key));
    ASSERT_EQ(listed.size(), found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      size_t depth = 0;
      for (long p = found[i].parent; p >= 0; p = found[static_cast<size_t>(p)].parent) ++depth;
      EXPECT_EQ(listed[i], std::make_pair(depth, OffsetText(found[i].offset))) << i;
    }
    EXPECT_NE(out.find(std::to_string(found.size()) + " objects"), std::string::npos);
  }
  std::string out;
  ASSERT_EQ(RunDxesim("aml walk " + TestDataPath("dsdt_basic.aml"), &out), 0);
  // Name (GBL0, 0x05), the first object of the body.
  EXPECT_NE(out.find("0x0024 NameOp  [1] NAME_STRING 47 42 4C 30  [2] CHILD 0A 05\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" DeviceOp  [1] NAME_STRING 50 43 49 30\n"), std::string::npos);
}

// AML the driver cannot parse cuts the walk short: it says where (the offset, the bytes there
// and the enclosing named object) and exits with 3, after listing what came before.
TEST_F(DxesimAml, AWalkCutShortSaysWhere) {
  // Scope (\_SB) { Device (DEV0) { Name (AAAA, One) <opcode 0x16, unknown> } }
  Bytes device = Cat({B("DEV0"), {0x08}, B("AAAA"), {0x01}, {0x16, 0x00}});
  Bytes deviceOp = Cat({{0x5B, 0x82, static_cast<uint8_t>(1 + device.size())}, device});
  Bytes scope = Cat({{0x10, static_cast<uint8_t>(1 + 5 + deviceOp.size()), 0x5C}, B("_SB_"), deviceOp});
  fs::path file = fs::temp_directory_path() / "dxesim-aml-cut-short.aml";
  WriteFile(file.string(), MakeTable("SSDT", scope));
  std::string out;
  EXPECT_EQ(RunDxesim("aml walk " + file.string(), &out), 3) << out;
  fs::remove(file);
  // The Scope at 0x24, the Device at 0x2B and its Name (with its One) at 0x32; the bad byte
  // follows the Name, at 0x38.
  EXPECT_NE(out.find("    0x0032 NameOp"), std::string::npos) << out;
  EXPECT_NE(out.find("cut short at malformed AML at 0x0038"), std::string::npos) << out;
  EXPECT_NE(out.find("bytes 16 00, inside \\_SB_.DEV0; 4 objects walked before it"), std::string::npos) << out;
}

TEST_F(DxesimAml, FindGivesTheObjectsFindPathFinds) {
  const std::vector<std::string> paths = {"\\_SB.PCI0", "\\_SB.PCI0._HID", "\\_SB", "_SB.PCI0.LPCB.GETV",
                                          "\\_SB.PCI0.LPCB.MSEG", "\\NONE"};
  std::string args = "aml find " + TestDataPath("dsdt_basic.aml");
  for (const auto& p : paths) args += " '" + p + "'";
  std::string out;
  ASSERT_EQ(RunDxesim(args, &out), 0) << out;

  DriverFixture d;
  UINTN key = d.Install(CompiledTable("dsdt_basic"));
  uint8_t* table = d.Stored(key);
  AmlHandle* body = d.Body(key);
  for (const auto& p : paths) {
    EFI_ACPI_HANDLE h = nullptr;
    ASSERT_EQ(d.sdt->FindPath(body, const_cast<char*>(p.c_str()), &h), EFI_SUCCESS);
    std::string want = p + ": none\n";
    if (h) {
      want = p + ": " + OffsetText(AsAmlHandle(h)->Start - table) + " ";
      d.sdt->Close(h);
    }
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  }
  EXPECT_NE(out.find("\\_SB.PCI0._HID: " + std::string("0x")), std::string::npos);
  EXPECT_NE(out.find(" NameOp\n"), std::string::npos);

  out.clear();
  EXPECT_EQ(RunDxesim("aml find " + TestDataPath("dsdt_basic.aml") + " TOOLONG", &out), 3);
  EXPECT_NE(out.find("TOOLONG: EFI_INVALID_PARAMETER"), std::string::npos) << out;
}

TEST_F(DxesimAml, SetPatchesAnOperandAndWritesAChecksummedTable) {
  Bytes original = CompiledTable("dsdt_basic");
  // Name (GBL0, 0x05) at 0x24: operand 2 is the BytePrefix object 0A 05.
  ASSERT_EQ(Bytes(original.begin() + 0x24, original.begin() + 0x2B), Cat({{0x08}, B("GBL0"), {0x0A, 0x05}}));
  fs::path dir = fs::path(::testing::TempDir()) / "dxesim-aml";
  fs::create_directories(dir);
  fs::path patched = dir / "patched.aml";
  std::string out;
  ASSERT_EQ(RunDxesim("aml set " + TestDataPath("dsdt_basic.aml") + " 0x24 2 0A2A --out " + patched.string(), &out), 0)
      << out;
  Bytes t = ReadFile(patched.string());
  ASSERT_EQ(t.size(), original.size());
  EXPECT_TRUE(ChecksumOk(t.data()));
  EXPECT_EQ(t[0x2A], 0x2A);
  std::string cmd = std::string(IASL_PROGRAM) + " -d " + patched.string() + " > " + (dir / "iasl.log").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream dsl((dir / "patched.dsl").string());
  std::stringstream text;
  text << dsl.rdbuf();
  EXPECT_NE(text.str().find("Name (GBL0, 0x2A)"), std::string::npos) << text.str();

  // A value longer than the operand: the driver refuses, nothing is written.
  out.clear();
  fs::path refused = dir / "refused.aml";
  EXPECT_EQ(RunDxesim("aml set " + TestDataPath("dsdt_basic.aml") + " 0x24 2 0A2A00 --out " + refused.string(), &out), 3);
  EXPECT_NE(out.find("EFI_BAD_BUFFER_SIZE"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(refused));
}

}  // namespace
