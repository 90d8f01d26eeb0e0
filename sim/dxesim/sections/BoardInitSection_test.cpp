// BoardInitDriver.efi in a whole dxesim boot: the TPM event log it leaves, read back by
// tpm2_eventlog (tpm2-tools) and replayed into PCR 7; the DIMM prompt with scripted keys; the
// scenario option.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim/services/Tcg2.h"

namespace sim {
namespace {

using nlohmann::json;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char pattern[] = "/tmp/dxesim-boardinit-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `dxesim boot` with `arguments`; returns the JSON report.
json Boot(const TempDir& tmp, const std::string& arguments) {
  const std::string cmd = std::string(DXESIM_BINARY) + " boot " + arguments + " --report " +
                          (tmp.path / "r.json").string() + " > " + (tmp.path / "out.txt").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd << "\n" << Read(tmp.path / "out.txt");
  return json::parse(Read(tmp.path / "r.json"));
}

Tcg2Model::Digest FromHex(const std::string& hex) {
  Tcg2Model::Digest d{};
  for (size_t i = 0; i < d.size() && 2 * i + 1 < hex.size(); ++i) d[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return d;
}

std::string ToHex(const Tcg2Model::Digest& d) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

TEST(BoardInitBoot, Tpm2EventlogReadsTheLogAndItsPcr7EventsReplayToTheModelsPcr7) {
  TempDir tmp;
  const json r = Boot(tmp, "--scenario dma-protection-off --scenario host-router-downgraded --out " +
                               (tmp.path / "out").string());
  const json& b = r["produced"]["board_init"];
  const std::filesystem::path log = tmp.path / "out" / "tpm-eventlog.bin";
  ASSERT_TRUE(std::filesystem::exists(log));
  const std::string yaml = (tmp.path / "eventlog.yaml").string();
  const std::string cmd = "tpm2_eventlog " + log.string() + " > " + yaml + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "tpm2_eventlog (tpm2-tools) is required: " << Read(yaml);
  const std::string text = Read(yaml);

  // Every PCR 7 event's SHA-256 digest, in log order, replayed from a zero PCR.
  // The YAML lists each event's PCRIndex and EventType, then its digests.
  Tcg2Model::Digest pcr7{};
  std::vector<std::string> types;
  std::istringstream lines(text);
  std::string line, pcr, type;
  const std::regex pcrLine(R"(^\s*PCRIndex: (\d+)$)"), typeLine(R"(^\s*EventType: (\S+)$)"),
      sha256Line(R"re(^\s*Digest: "([0-9a-f]{64})"$)re");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, pcrLine)) pcr = m[1];
    else if (std::regex_match(line, m, typeLine)) type = m[1];
    else if (std::regex_match(line, m, sha256Line) && pcr == "7") {
      types.push_back(type);
      pcr7 = Tcg2Model::Extend(pcr7, FromHex(m[1]));
    }
  }
  ASSERT_FALSE(types.empty()) << text;
  for (const auto& t : types) EXPECT_EQ(t, "EV_EFI_ACTION");
  EXPECT_EQ(ToHex(pcr7), b["tpm_pcr7_sha256"].get<std::string>());
  EXPECT_NE(text.find("DMA Protection Disabled"), std::string::npos) << text;
  // The tool's own replay agrees.
  std::string lower = b["tpm_pcr7_sha256"].get<std::string>();
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_NE(text.find("7  : 0x" + lower), std::string::npos) << text;
  // The report lists the events as measured.
  ASSERT_GE(b["tpm_events"].size(), 1u);
  EXPECT_EQ(b["tpm_events"][0]["data"], "DMA Protection Disabled");
  EXPECT_EQ(b["post_codes"].front(), "0x7600");
  EXPECT_EQ(b["post_codes"].back(), "0x767F");
  EXPECT_EQ(b["s3_boot_script"].back(), "io write 16-bit 0x1800 = 0x10");
}

TEST(BoardInitBoot, TheDimmPromptWaitsForTheScriptedKeys) {
  TempDir tmp;
  json r = Boot(tmp, "--scenario invalid-dimms --keys 'qy'");
  const json& b = r["produced"]["board_init"];
  EXPECT_TRUE(b["dimm_prompt_shown"].get<bool>());
  EXPECT_EQ(b["keys_read"], json({"q", "y"}));
  EXPECT_TRUE(r["stopped"].is_null());
  // N powers the machine off: the boot ends at the console step.
  r = Boot(tmp, "--scenario invalid-dimms --keys n");
  EXPECT_TRUE(r["stopped"].is_string());
  EXPECT_EQ(r["produced"]["reset"]["type"], 2);  // EfiResetShutdown
  // Without the scenario the prompt is not armed.
  r = Boot(tmp, "--keys y");
  EXPECT_FALSE(r["produced"]["board_init"]["dimm_prompt_shown"].get<bool>());
}

TEST(BoardInitBoot, TheDebugSwitchOffSilencesTheTraceHubNotThePostCodes) {
  TempDir tmp;
  json r = Boot(tmp, "--scenario debug-off");
  EXPECT_TRUE(r["produced"]["board_init"]["trace_hub_messages"].empty());
  EXPECT_EQ(r["produced"]["board_init"]["post_codes"].front(), "0x7600");
  r = Boot(tmp, "");
  EXPECT_EQ(r["produced"]["board_init"]["trace_hub_messages"].front(), "POSTCODE = <00007600>\r\n");
  // An unknown scenario is refused by the command line.
  const std::string cmd = std::string(DXESIM_BINARY) + " boot --scenario no-such-thing > /dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 0);
}

}  // namespace
}  // namespace sim
