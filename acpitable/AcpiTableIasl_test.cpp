// The published structures and stored tables judged by iasl: the default board's tables (and a
// few more), compiled by iasl, installed in order with one uninstalled again; every structure
// written out is disassembled by iasl without a complaint, the RSDPs are rebuilt by iasl byte for
// byte, and iasl's reading of both RSDTs and the XSDT lists the tables in install order.
#include <gtest/gtest.h>

#include <filesystem>

#include "acpitable/test/AcpiTestTables.h"
#include "acpitable/test/IaslCheck.h"

namespace acpitest {
namespace {

namespace fs = std::filesystem;

std::vector<UINT8> Input(const char* name) {
  auto bytes = ReadBinary(fs::path(ACPI_TEST_AML_DIR) / (std::string(name) + ".aml"));
  EXPECT_FALSE(bytes.empty()) << name << ".aml missing (iasl compiles it at build time)";
  return bytes;
}

TEST(AcpiIasl, PublishedStructuresPassIaslAndListTablesInInstallOrder) {
  sim::Platform env;
  ASSERT_EQ(StartDriver(env), EFI_SUCCESS);
  const char* order[] = {"Facs", "Dsdt", "Ssdt", "Apic", "Mcfg", "Hpet", "Fpdt", "Uefi", "Ssdt2", "Facp"};
  std::map<std::string, UINTN> keys;
  for (const char* name : order) {
    auto bytes = Input(name);
    ASSERT_FALSE(bytes.empty());
    InstallResult r = Install(env, bytes);
    ASSERT_EQ(r.status, EFI_SUCCESS) << name;
    keys[name] = r.key;
  }
  ASSERT_EQ(Uninstall(env, keys["Mcfg"]), EFI_SUCCESS);
  ASSERT_TRUE(RootsConsistent(env));

  AcpiTableStore* s = gAcpiState.Store;
  std::map<UINTN, UINT64> address;
  const fs::path dir = MakeTempDir("acpi-iasl");
  ASSERT_FALSE(dir.empty());
  std::vector<fs::path> files;
  auto write = [&](const std::string& name, const void* p, size_t n) {
    WriteBinary(dir / name, p, n);
    files.push_back(dir / name);
  };
  write("rsdt10.dat", s->Rsdt10, s->Rsdt10->Length);
  write("rsdt20.dat", s->Rsdt20, s->Rsdt20->Length);
  write("xsdt.dat", s->Xsdt, s->Xsdt->Length);
  for (StoredTable* t : StoredTables(s)) {
    address[t->Key] = Addr(t->Table);
    write("table-" + std::to_string(t->Key) + ".dat", t->Table, t->Table->Length);
  }

  std::map<std::string, std::string> dsl;
  for (const fs::path& f : files) {
    IaslRun run = IaslDisassemble(f);
    EXPECT_EQ(IaslComplaints(run), std::vector<std::string>{}) << f.filename() << "\n" << run.output;
    dsl[f.stem().string()] = run.dsl;
  }

  const std::vector<uint8_t> rsdp10(reinterpret_cast<UINT8*>(s->Rsdp10), reinterpret_cast<UINT8*>(s->Rsdp10) + 20);
  const std::vector<uint8_t> rsdp20(reinterpret_cast<UINT8*>(s->Rsdp20), reinterpret_cast<UINT8*>(s->Rsdp20) + 36);
  EXPECT_EQ(IaslRsdpCheck(rsdp10, dir, "rsdp10"), "");
  EXPECT_EQ(IaslRsdpCheck(rsdp20, dir, "rsdp20"), "");

  // iasl's own reading of the root tables: the FADT first, then the members in install order.
  std::vector<uint64_t> expected = {address[keys["Facp"]]};
  for (const char* name : {"Ssdt", "Apic", "Hpet", "Fpdt", "Uefi", "Ssdt2"}) expected.push_back(address[keys[name]]);
  EXPECT_EQ(DslTableAddresses(dsl["xsdt"]), expected);
  EXPECT_EQ(DslTableAddresses(dsl["rsdt10"]), expected);
  EXPECT_EQ(DslTableAddresses(dsl["rsdt20"]), expected);

  // And of the FADT's links: FACS in the 32-bit field only, DSDT in both.
  const std::string& fadt = dsl["table-" + std::to_string(keys["Facp"])];
  EXPECT_EQ(DslFields(fadt, "FACS Address"), (std::vector<uint64_t>{address[keys["Facs"]], 0}));
  EXPECT_EQ(DslFields(fadt, "DSDT Address"), (std::vector<uint64_t>{address[keys["Dsdt"]], address[keys["Dsdt"]]}));
  EXPECT_NE(fadt.find("\"VORAX\""), std::string::npos) << "the stored FADT carries the board's OEM ID";
  if (!::testing::Test::HasFailure() && !std::getenv("ACPI_KEEP")) fs::remove_all(dir);
}

// The judge itself: a table with a wrong checksum and a root table cut short are complained about.
TEST(AcpiIasl, TheJudgeCatchesBadChecksumsAndShortTables) {
  const fs::path dir = MakeTempDir("acpi-iasl-judge");
  auto ssdt = Input("Ssdt");
  ASSERT_FALSE(ssdt.empty());
  ssdt[9] ^= 0x5A;
  WriteBinary(dir / "badsum.dat", ssdt.data(), ssdt.size());
  EXPECT_FALSE(IaslComplaints(IaslDisassemble(dir / "badsum.dat")).empty());

  auto xsdt = MakeTable("XSDT", 36 + 8 * 2, 0);
  AcpiWrite32(xsdt.data(), 4, 36 + 8 * 2 + 4);  // Length beyond the bytes
  FixChecksum(xsdt);
  WriteBinary(dir / "short.dat", xsdt.data(), xsdt.size());
  EXPECT_FALSE(IaslComplaints(IaslDisassemble(dir / "short.dat")).empty());

  std::vector<uint8_t> rsdp(20, 0);
  std::memcpy(rsdp.data(), "RSD PTR ", 8);
  rsdp[8] = 0x11;  // wrong
  EXPECT_NE(IaslRsdpCheck(rsdp, dir, "badrsdp"), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace acpitest
