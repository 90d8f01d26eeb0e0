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

}  // namespace
}  // namespace sim
