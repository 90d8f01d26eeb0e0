// dxesim acpi install on iasl-compiled tables, judged by iasl: every file it writes disassembles
// without a complaint, both RSDPs are rebuilt by iasl byte for byte, and iasl's reading of the
// RSDTs and the XSDT lists the installed tables in install order, the three agreeing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "acpitable/test/IaslCheck.h"

namespace {

namespace fs = std::filesystem;
using acpitest::DslFields;
using acpitest::DslTableAddresses;
using acpitest::IaslComplaints;
using acpitest::IaslDisassemble;
using acpitest::IaslRsdpCheck;
using acpitest::ReadBinary;

uint64_t Hex(const nlohmann::json& v) { return std::strtoull(v.get<std::string>().c_str(), nullptr, 16); }

int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DxesimAcpi, InstallOutputsPassIaslAndListTablesInInstallOrder) {
  ASSERT_TRUE(fs::exists(DXESIM_BINARY)) << DXESIM_BINARY;
  const char* efi = std::getenv("DXE_EFI_DIR");
  ASSERT_TRUE(efi != nullptr && fs::exists(fs::path(efi) / "AcpiTableDriver.efi")) << "DXE_EFI_DIR";
  const fs::path out = acpitest::MakeTempDir("dxesim-acpi");
  const fs::path in = ACPI_INPUT_DIR;
  // Keys follow this order: Ssdt 1, Facs 2, Apic 3, Mcfg 4, Dsdt 5, Uefi 6, Hpet 7, Fpdt 8,
  // Ssdt2 9, Facp 10, Facs again 11 (refused); key 4 (MCFG) is uninstalled afterwards.
  const char* order[] = {"Ssdt", "Facs", "Apic", "Mcfg", "Dsdt", "Uefi", "Hpet", "Fpdt", "Ssdt2", "Facp"};
  std::string command = std::string(DXESIM_BINARY) + " acpi install";
  for (const char* name : order) command += " '" + (in / (std::string(name) + ".aml")).string() + "'";
  command += " --uninstall 4 --oaid 41424300000054414242454c4531 --out '" + out.string() + "'";
  std::string output;
  ASSERT_EQ(RunCommand(command, &output), 0) << output;

  std::ifstream summaryFile(out / "summary.json");
  ASSERT_TRUE(summaryFile.good()) << output;
  const nlohmann::json summary = nlohmann::json::parse(summaryFile);

  // Every binary structure written, judged by iasl.
  std::map<std::string, std::string> dsl;
  std::vector<std::string> files = {"rsdt10.dat", "rsdt20.dat", "xsdt.dat"};
  for (const auto& t : summary["tables"]) files.push_back(t["file"].get<std::string>());
  for (const std::string& f : files) {
    acpitest::IaslRun run = IaslDisassemble(out / f);
    EXPECT_EQ(IaslComplaints(run), std::vector<std::string>{}) << f << "\n" << run.output;
    dsl[f] = run.dsl;
  }
  EXPECT_EQ(IaslRsdpCheck(ReadBinary(out / "rsdp10.dat"), out, "rsdp10"), "");
  EXPECT_EQ(IaslRsdpCheck(ReadBinary(out / "rsdp20.dat"), out, "rsdp20"), "");

  // The stored tables in install order (SDT protocol order), MCFG gone.
  std::vector<std::string> signatures;
  std::map<std::string, uint64_t> address;
  std::map<std::string, std::string> fileOf;
  for (const auto& t : summary["tables"]) {
    const std::string sig = t["signature"].get<std::string>();
    signatures.push_back(sig);
    address[sig + std::to_string(t["key"].get<int>())] = Hex(t["address"]);
    fileOf[sig] = t["file"].get<std::string>();
    if (sig != "FACS") {
      EXPECT_TRUE(t["checksumOk"].get<bool>()) << sig;
      EXPECT_EQ(t["oemId"], "ABC") << sig;
      EXPECT_EQ(t["oemTableId"], "TABBELE1") << sig;
      EXPECT_EQ(t["oemRevision"], 46) << sig;
    }
  }
  EXPECT_EQ(signatures, (std::vector<std::string>{"SSDT", "FACS", "APIC", "DSDT", "UEFI", "HPET", "FPDT", "SSDT",
                                                  "FACP"}));
  const std::vector<uint64_t> expected = {address["FACP10"], address["SSDT1"], address["APIC3"], address["UEFI6"],
                                          address["HPET7"],  address["FPDT8"], address["SSDT9"]};
  EXPECT_EQ(DslTableAddresses(dsl["xsdt.dat"]), expected);
  EXPECT_EQ(DslTableAddresses(dsl["rsdt10.dat"]), expected);
  EXPECT_EQ(DslTableAddresses(dsl["rsdt20.dat"]), expected);

  // The RSDPs as iasl would read them point at the tables written, with the FADT's identity.
  const auto rsdp20 = ReadBinary(out / "rsdp20.dat");
  ASSERT_EQ(rsdp20.size(), 36u);
  EXPECT_EQ(std::string(rsdp20.begin() + 9, rsdp20.begin() + 12), "ABC");
  EXPECT_EQ(Hex(summary["rsdp20"]["xsdtAddress"]), Hex(summary["xsdt"]["address"]));
  EXPECT_EQ(DslFields(dsl["xsdt.dat"], "Oem Revision"), std::vector<uint64_t>{46});

  // FADT links, as iasl reads them.
  EXPECT_EQ(DslFields(dsl[fileOf["FACP"]], "FACS Address"), (std::vector<uint64_t>{address["FACS2"], 0}));
  EXPECT_EQ(DslFields(dsl[fileOf["FACP"]], "DSDT Address"),
            (std::vector<uint64_t>{address["DSDT5"], address["DSDT5"]}));
  if (!::testing::Test::HasFailure()) fs::remove_all(out);
}

TEST(DxesimAcpi, RefusalsAndUnknownKeysAreReportedAndFailTheRun) {
  const fs::path out = acpitest::MakeTempDir("dxesim-acpi-refuse");
  const fs::path in = ACPI_INPUT_DIR;
  const std::string facs = "'" + (in / "Facs.aml").string() + "'";
  std::string output;
  const int rc = RunCommand(std::string(DXESIM_BINARY) + " acpi install " + facs + " " + facs + " --uninstall 9 --out '" +
                         out.string() + "'",
                     &output);
  EXPECT_NE(rc, 0);
  EXPECT_NE(output.find("EFI_ACCESS_DENIED, key 2"), std::string::npos) << output;
  EXPECT_NE(output.find("uninstall key 9: EFI_NOT_FOUND"), std::string::npos) << output;
  // What was stored is still written out.
  EXPECT_TRUE(fs::exists(out / "table-1-FACS.dat")) << output;
  fs::remove_all(out);
}

TEST(DxesimAcpi, BootInstallsTheBoardsTablesAndWritesThemOut) {
  const fs::path out = acpitest::MakeTempDir("dxesim-boot-acpi");
  std::string output;
  ASSERT_EQ(RunCommand(std::string(DXESIM_BINARY) + " boot --out '" + out.string() + "'", &output), 0) << output;
  EXPECT_NE(output.find("install the board's ACPI tables: Facs EFI_SUCCESS key 1"), std::string::npos) << output;
  std::map<std::string, std::string> dsl;
  for (const char* sig : {"XSDT", "FACP", "FACS", "DSDT", "SSDT", "APIC", "MCFG", "HPET", "FPDT"}) {
    const fs::path file = out / (std::string(sig) + ".dat");
    ASSERT_TRUE(fs::exists(file)) << sig << "\n" << output;
    acpitest::IaslRun run = IaslDisassemble(file);
    EXPECT_EQ(IaslComplaints(run), std::vector<std::string>{}) << sig << "\n" << run.output;
    dsl[sig] = run.dsl;
  }
  // Seven root entries: the FADT slot, the five root members in the board's install order, and
  // the PHAT the board driver installs at Ready to Boot.
  EXPECT_EQ(DslTableAddresses(dsl["XSDT"]).size(), 7u);
  // The FPDT's basic boot performance pointer was filled in at boot: a below-4-GiB FBPT.
  const std::vector<uint64_t> fbpt = DslFields(dsl["FPDT"], "FPDT Boot Record Address");
  ASSERT_EQ(fbpt.size(), 1u);
  EXPECT_NE(fbpt[0], 0u);
  EXPECT_LT(fbpt[0], 0x100000000ULL);
  if (!::testing::Test::HasFailure()) fs::remove_all(out);
}

}  // namespace

namespace {

// The board's two root bridges are two PCI segments, each with its own configuration window:
// iasl's reading of the MCFG and the DSDT says so.
TEST(BoardAcpi, McfgAndDsdtDescribeBothPciSegments) {
  const fs::path work = acpitest::MakeTempDir("board-pci-segments");
  for (const char* name : {"Mcfg", "Dsdt"}) fs::copy_file(fs::path(ACPI_INPUT_DIR) / (std::string(name) + ".aml"), work / (std::string(name) + ".aml"));
  auto mcfg = IaslDisassemble(work / "Mcfg.aml");
  EXPECT_TRUE(IaslComplaints(mcfg).empty()) << mcfg.output;
  EXPECT_EQ(DslFields(mcfg.dsl, "Base Address"), (std::vector<uint64_t>{0xC0000000, 0xD0000000}));
  EXPECT_EQ(DslFields(mcfg.dsl, "Segment Group Number"), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(DslFields(mcfg.dsl, "End Bus Number"), (std::vector<uint64_t>{0xFF, 0xFF}));
  auto dsdt = IaslDisassemble(work / "Dsdt.aml");
  EXPECT_TRUE(IaslComplaints(dsdt).empty()) << dsdt.output;
  size_t pci1 = dsdt.dsl.find("Device (PCI1)");
  ASSERT_NE(pci1, std::string::npos) << dsdt.dsl;
  size_t end = dsdt.dsl.find("Device (", pci1 + 1);
  std::string body = dsdt.dsl.substr(pci1, end - pci1);
  for (const char* line : {"Name (_SEG, One)", "Name (_UID, One)", "Name (_BBN, Zero)", "EisaId (\"PNP0A08\")"})
    EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
  fs::remove_all(work);
}

}  // namespace
