// dxesim boot's SMBIOS section: what it lists is what the published table holds, and the
// smbios.bin that --out writes is a dump dmidecode reads, structure for structure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/dxesim/Boot.h"
#include "sim/services/Dmidecode.h"

namespace sim {
namespace {

using nlohmann::json;

TEST(SmbiosSectionTest, TheListedStructuresAreTheDumpDmidecodeReads) {
  const char* efi = std::getenv("DXE_EFI_DIR");
  ASSERT_NE(efi, nullptr) << "DXE_EFI_DIR is not set";
  char pattern[] = "/tmp/dxesim-smbios-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  BootOptions options;
  options.imagesDir = efi;
  options.outDir = (dir / "out").string();
  json report = RunBoot(options);
  const json& smbios = report["produced"]["smbios"];
  ASSERT_TRUE(smbios["entry_point_30"].is_object()) << smbios.dump(2);
  EXPECT_TRUE(smbios["entry_point_30"]["checksum_ok"].get<bool>());
  EXPECT_TRUE(smbios["entry_point_21"]["checksum_ok"].get<bool>());
  EXPECT_EQ(smbios["entry_point_30"]["version"], "3.2");
  const json& structures = smbios["structures"];
  ASSERT_FALSE(structures.empty());
  EXPECT_EQ(structures.back()["type"], 127);

  std::ifstream in(dir / "out" / "smbios.bin", std::ios::binary);
  const std::vector<uint8_t> dump{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(dump.size(), 0x20u);
  EXPECT_EQ(dump.size() - 0x20, smbios["table_length"].get<size_t>());
  DmidecodeRun run = RunDmidecode(dump);
  ASSERT_EQ(run.exitCode, 0) << "dmidecode missing or failing:\n" << run.output;
  EXPECT_NE(run.output.find("SMBIOS 3.2.0 present."), std::string::npos) << run.output;
  // Every structure listed, in order, is one dmidecode decodes with that handle and type.
  std::vector<std::string> listed, decoded;
  for (const auto& s : structures)
    listed.push_back("Handle " + s["handle"].get<std::string>() + ", DMI type " + std::to_string(s["type"].get<int>()));
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Handle 0x", 0) == 0) decoded.push_back(line.substr(0, line.find(',', line.find("type"))));
  EXPECT_EQ(decoded, listed) << run.output;
  std::filesystem::remove_all(dir);
}

// The structure of `type` in a dump (entry point, then the table at 0x20), or empty.
std::vector<uint8_t> StructureOf(const std::vector<uint8_t>& dump, uint8_t type) {
  size_t at = 0x20;
  while (at + 4 <= dump.size()) {
    size_t end = at + dump[at + 1];
    while (end + 1 < dump.size() && (dump[end] != 0 || dump[end + 1] != 0)) ++end;
    if (dump[at] == type) return {dump.begin() + static_cast<long>(at), dump.begin() + static_cast<long>(end + 2)};
    at = end + 2;
  }
  return {};
}

TEST(SmbiosSectionTest, TwoBootsOfTheBoardPublishItsRecordsAndKeepThePhyVersion) {
  const char* efi = std::getenv("DXE_EFI_DIR");
  ASSERT_NE(efi, nullptr) << "DXE_EFI_DIR is not set";
  char pattern[] = "/tmp/dxesim-smbios-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  BootOptions options;
  options.imagesDir = efi;
  options.nvramFile = (dir / "vars.json").string();
  options.outDir = (dir / "out").string();
  // The LAN PHY's version as the firmware version record's first entry publishes it: read from
  // the PHY on the first boot, the stored low byte on the second.
  for (uint16_t phy : {0x01A3, 0x00A3}) {
    SCOPED_TRACE("PHY version " + std::to_string(phy));
    json report = RunBoot(options);
    std::vector<int> types;
    for (const auto& s : report["produced"]["smbios"]["structures"]) types.push_back(s["type"].get<int>());
    EXPECT_EQ(types, (std::vector<int>{0, 1, 7, 7, 7, 4, 221, 127}));

    std::ifstream in(dir / "out" / "smbios.bin", std::ios::binary);
    const std::vector<uint8_t> dump{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::vector<uint8_t> fvi = StructureOf(dump, 221);
    ASSERT_GE(fvi.size(), 82u);
    EXPECT_EQ(fvi[5 + 5] | (fvi[5 + 6] << 8), phy);
    // UNDI, EC and GOP versions of the board's components.
    EXPECT_EQ(std::vector<uint8_t>(fvi.begin() + 5 + 7 * 6 + 2, fvi.begin() + 5 + 7 * 6 + 7),
              (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(fvi.begin() + 5 + 7 * 7 + 2, fvi.begin() + 5 + 7 * 7 + 7),
              (std::vector<uint8_t>{1, 12, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(fvi.begin() + 5 + 7 * 8 + 2, fvi.begin() + 5 + 7 * 8 + 7),
              (std::vector<uint8_t>{0, 0x21, 0x00, 0x71, 0x10}));

    DmidecodeRun run = RunDmidecode(dump, "-t 4");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    auto processors = DmidecodeBlocks(run.output, 4);
    ASSERT_EQ(processors.size(), 1u) << run.output;
    EXPECT_EQ(processors[0].Field("Socket Designation"), "U3E1");
    EXPECT_EQ(processors[0].Field("Thread Count"), "20");
    EXPECT_EQ(processors[0].Field("L1 Cache Handle"), "0x0002");
    EXPECT_EQ(processors[0].Field("L3 Cache Handle"), "0x0004");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim
