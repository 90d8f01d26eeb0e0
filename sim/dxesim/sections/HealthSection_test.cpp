// The platform health through the shipped images: boots sharing a variable store move the
// boot-time average, a slow third boot marks the board's record unhealthy and writes its error
// record from the reserve at exit boot services; --out's phat.dat is read by iasl and the error
// records decode as CPER records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "acpitable/test/IaslCheck.h"
#include "board/PhatTestSupport.h"
#include "sim/dxesim/Boot.h"

namespace sim {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string EfiDir() {
  const char* dir = std::getenv("DXE_EFI_DIR");
  return dir ? dir : "";
}

const json* BoardRecord(const json& report) {
  const json& phat = report["produced"]["platform_health"]["phat"];
  if (!phat.is_object()) return nullptr;
  for (const json& r : phat["records"])
    if (r.value("board", false)) return &r;
  return nullptr;
}

size_t TraceIndex(const json& report, const std::string& kind, const std::string& text) {
  const json& trace = report["trace"];
  for (size_t i = 0; i < trace.size(); ++i)
    if (trace[i]["kind"] == kind && trace[i]["text"].get<std::string>().find(text) != std::string::npos) return i;
  return trace.size();
}

TEST(PlatformHealthBoot, AThirdBootSixtyPercentSlowerMarksTheBoardUnhealthy) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  const fs::path dir = acpitest::MakeTempDir("dxesim-health");
  BootOptions options;
  options.imagesDir = EfiDir();
  options.nvramFile = (dir / "nvram.json").string();

  json first = RunBoot(options);
  const json* board = BoardRecord(first);
  ASSERT_NE(board, nullptr) << first["produced"]["platform_health"].dump(1);
  const uint64_t t1 = (*board)["boot_time"]["this_boot_ns"].get<uint64_t>();
  ASSERT_GT(t1, 0u);
  EXPECT_EQ((*board)["boot_time"]["count"], 1);
  EXPECT_EQ((*board)["am_healthy"], 1) << "no boot before the first to judge it against";

  json second = RunBoot(options);
  board = BoardRecord(second);
  ASSERT_NE(board, nullptr);
  const uint64_t t2 = (*board)["boot_time"]["this_boot_ns"].get<uint64_t>();
  const uint64_t average = (t1 + t2) / 2;
  EXPECT_EQ((*board)["boot_time"]["average_ns"].get<uint64_t>(), average);
  EXPECT_EQ((*board)["boot_time"]["count"], 2);
  EXPECT_EQ((*board)["am_healthy"], 1);

  // The third boot takes as long as the second (the first sets up what later boots find), plus
  // the delay that makes it 60 % slower than the average of the two before it.
  const uint64_t slow = average * 16 / 10;
  ASSERT_GT(slow, t2);
  options.osLoaderDelayNs = slow - t2;
  json third = RunBoot(options);
  board = BoardRecord(third);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ((*board)["boot_time"]["this_boot_ns"].get<uint64_t>(), slow);
  EXPECT_EQ((*board)["boot_time"]["average_ns"].get<uint64_t>(), (2 * average + slow) / 3);
  EXPECT_EQ((*board)["boot_time"]["count"], 3);
  EXPECT_EQ((*board)["am_healthy"], 0);
  const json& health = third["produced"]["platform_health"];
  EXPECT_TRUE(health["phat"]["checksum_ok"].get<bool>());
  EXPECT_EQ(health["mother_board_health"]["count"], 3);

  // The board's error record was written by the listener, between the exit-boot-services
  // progress code and ExitBootServices.
  std::string name;
  for (const json& e : health["error_records"])
    if (e.value("section_type", "") == GuidText(BoardBootHealthInfoType)) name = e["name"].get<std::string>();
  ASSERT_FALSE(name.empty()) << health["error_records"].dump(1);
  const size_t progress = TraceIndex(third, "status", "0x03101019");
  const size_t written = TraceIndex(third, "variable", name);
  const size_t exit = TraceIndex(third, "exit", "ExitBootServices");
  EXPECT_LT(progress, written);
  EXPECT_LT(written, exit);
  EXPECT_TRUE(third["produced"]["mistakes"].empty()) << third["produced"]["mistakes"].dump();
  fs::remove_all(dir);
}

TEST(PlatformHealthBoot, OutWritesThePhatForIaslAndTheErrorRecords) {
  const fs::path dir = acpitest::MakeTempDir("dxesim-health-out");
  const std::string boot = std::string(DXESIM_BINARY) + " boot --nvram '" + (dir / "nvram.json").string() + "'";
  auto bootOnce = [&](const std::string& extra, const char* report) {
    return std::system((boot + extra + " --report '" + (dir / report).string() + "' > /dev/null").c_str());
  };
  ASSERT_EQ(bootOnce("", "first.json"), 0);
  ASSERT_EQ(bootOnce("", "second.json"), 0);
  ASSERT_EQ(bootOnce(" --loader-delay-ms 50 --out '" + (dir / "out").string() + "'", "third.json"), 0);
  auto read = [&](const char* name) {
    std::ifstream in(dir / name);
    return json::parse(in);
  };
  const json reports[] = {read("first.json"), read("second.json"), read("third.json")};
  const json& slow = reports[2];
  uint64_t previous = 0;
  for (int i = 0; i < 3; ++i) {
    const json& health = reports[i]["produced"]["platform_health"]["mother_board_health"];
    EXPECT_EQ(health["count"].get<int>(), i + 1);
    EXPECT_NE(health["average_ns"].get<uint64_t>(), previous) << "the average moves, boot " << i + 1;
    previous = health["average_ns"].get<uint64_t>();
  }

  const fs::path phat = dir / "out" / "phat.dat";
  ASSERT_TRUE(fs::exists(phat));
  acpitest::IaslRun run = acpitest::IaslDisassemble(phat);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // This iasl predates the PHAT: it checks the header, the length and the checksum, and says it
  // decodes the header only. Anything else it says is a complaint.
  std::vector<std::string> complaints;
  for (const std::string& line : acpitest::IaslComplaints(run))
    if (line.find("Unknown ACPI table signature [PHAT]") == std::string::npos) complaints.push_back(line);
  EXPECT_EQ(complaints, std::vector<std::string>{}) << run.output << run.dsl;
  EXPECT_NE(run.dsl.find("\"PHAT\""), std::string::npos);
  // The records, by the ACPI layout.
  phattest::Phat decoded = phattest::DecodePhat(acpitest::ReadBinary(phat));
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.records.size(), 5u);

  // One .cper per error record, each a whole CPER record: the Ethernet controller's and the
  // board's (the third boot was slow).
  std::vector<std::string> sections;
  for (const json& e : slow["produced"]["platform_health"]["error_records"]) {
    const fs::path file = dir / "out" / (e["name"].get<std::string>() + ".cper");
    ASSERT_TRUE(fs::exists(file)) << file;
    phattest::Cper c = phattest::DecodeCper(acpitest::ReadBinary(file));
    EXPECT_EQ(c.error, "") << file;
    EXPECT_TRUE(phattest::Same(c.creatorId, PhatErrorRecordCreator));
    sections.push_back(GuidText(c.sectionType));
  }
  EXPECT_EQ(sections.size(), 2u);
  EXPECT_NE(std::find(sections.begin(), sections.end(), GuidText(BoardBootHealthInfoType)), sections.end());
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace sim
