#include "sim/dxesim/Boot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace sim {
namespace {

using nlohmann::json;

std::string EfiDir() {
  const char* dir = std::getenv("DXE_EFI_DIR");
  return dir ? dir : "";
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char pattern[] = "/tmp/dxesim-boot-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

json ReadJson(const std::filesystem::path& p) {
  std::ifstream in(p);
  return json::parse(in);  // throws on invalid JSON
}

std::vector<std::string> Events(const json& report) {
  std::vector<std::string> out;
  for (const auto& s : report["steps"]) out.push_back(s["event"].get<std::string>());
  return out;
}

size_t IndexOf(const std::vector<std::string>& list, const std::string& prefix) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].rfind(prefix, 0) == 0) return i;
  return list.size();
}

TEST(BootTest, DxesimBootWritesAJsonReportOfTheWholeBoot) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  TempDir tmp;
  std::string cmd = std::string(DXESIM_BINARY) + " boot --images " + EfiDir() + " --report " +
                    (tmp.path / "r.json").string() + " --out " + (tmp.path / "tables").string() + " > " +
                    (tmp.path / "stdout.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  json r = ReadJson(tmp.path / "r.json");

  ASSERT_EQ(r["images"].size(), 4u);
  const char* order[] = {"AcpiTableDriver", "BoardInitDriver", "ImageAuthDriver", "HotPlugPolicyDriver"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r["images"][i]["name"], order[i]);
    EXPECT_TRUE(r["images"][i]["entered"].get<bool>()) << order[i];
    EXPECT_EQ(r["images"][i]["status"], "EFI_SUCCESS") << order[i];
    EXPECT_NE(r["images"][i]["base"], r["images"][i]["preferred_base"]) << order[i];
  }
  // The boot's events in boot order.
  auto events = Events(r);
  size_t pciDone = IndexOf(events, "install EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL"),
         console = IndexOf(events, "console ready"), eod = IndexOf(events, "End of DXE"),
         lock = IndexOf(events, "DXE SMM ready to lock"), load = IndexOf(events, "image load through"),
         rtb = IndexOf(events, "Ready to Boot"), ebs = IndexOf(events, "ExitBootServices"),
         vac = IndexOf(events, "virtual address change");
  EXPECT_LT(IndexOf(events, "install GopVersionProtocol"), pciDone);
  EXPECT_LT(pciDone, console);
  EXPECT_LT(console, eod);
  EXPECT_LT(eod, lock);
  EXPECT_LT(lock, load);
  EXPECT_LT(load, rtb);
  EXPECT_LT(rtb, ebs);
  EXPECT_LT(ebs, vac);
  ASSERT_LT(vac, events.size());
  for (const auto& s : r["steps"]) {
    std::string outcome = s["outcome"];
    EXPECT_TRUE(outcome == "done" || outcome == "skipped") << s.dump();
    if (outcome == "skipped") EXPECT_FALSE(s["detail"].get<std::string>().empty()) << s.dump();
  }
  EXPECT_TRUE(r["stopped"].is_null());
  EXPECT_EQ(r["steps"][ebs]["detail"], "returned EFI_SUCCESS");
  size_t code = IndexOf(events, "exit-boot-services progress code");
  EXPECT_LT(rtb, code);
  EXPECT_LT(code, ebs);
  EXPECT_EQ(r["steps"][code]["outcome"], "done");

  // The trace holds the image loads and the events the platform saw.
  size_t images = 0, groups = 0, statusCodes = 0;
  for (const auto& e : r["trace"]) {
    images += e["kind"] == "image";
    groups += e["kind"] == "event";
    statusCodes += e["kind"] == "status" && e["text"].get<std::string>().find("0x03101019") != std::string::npos;
  }
  EXPECT_EQ(statusCodes, 1u);
  EXPECT_GE(images, 8u);  // a load and a return per image
  EXPECT_GE(groups, 2u);  // End of DXE and Ready to Boot at least
  EXPECT_TRUE(r["produced"]["configuration_tables"].is_array());
  EXPECT_EQ(r["machine"]["cpus"].size(), 4u);

  // The readable report on stdout names every image and event.
  std::ifstream in(tmp.path / "stdout.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* name : order) EXPECT_NE(text.find(name), std::string::npos) << name;
  EXPECT_NE(text.find("[done] Ready to Boot"), std::string::npos);
}

TEST(BootTest, TheVariableStoreSurvivesBetweenTwoBoots) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  TempDir tmp;
  BootOptions options{EfiDir(), (tmp.path / "nvram.json").string(), ""};
  json first = RunBoot(options);
  ASSERT_TRUE(std::filesystem::exists(options.nvramFile) || first["produced"]["variables"].empty());
  json second = RunBoot(options);
  // Every non-volatile variable the first boot left is there at the second.
  for (const auto& v : first["produced"]["variables"]) {
    if ((std::stoul(v["attributes"].get<std::string>(), nullptr, 16) & 1) == 0) continue;
    bool found = false;
    for (const auto& w : second["produced"]["variables"]) found |= w["name"] == v["name"] && w["guid"] == v["guid"];
    EXPECT_TRUE(found) << v.dump();
  }
}

TEST(BootTest, MissingImagesAreReportedAndTheBootGoesOn) {
  TempDir tmp;
  json r = RunBoot({tmp.path.string(), "", ""});
  ASSERT_EQ(r["images"].size(), 4u);
  for (const auto& i : r["images"]) {
    EXPECT_FALSE(i["entered"].get<bool>());
    EXPECT_NE(i["error"].get<std::string>().find("cannot open"), std::string::npos);
  }
  auto events = Events(r);
  size_t hp = IndexOf(events, "PCI enumeration: hot-plug");
  ASSERT_LT(hp, events.size());
  EXPECT_EQ(r["steps"][hp]["outcome"], "skipped");
  EXPECT_NE(r["steps"][hp]["detail"].get<std::string>().find("EFI_PCI_HOT_PLUG_INIT_PROTOCOL"), std::string::npos);
  size_t load = IndexOf(events, "image load through");
  EXPECT_EQ(r["steps"][load]["outcome"], "skipped");
  EXPECT_EQ(r["steps"][IndexOf(events, "ExitBootServices")]["outcome"], "done");
  EXPECT_TRUE(r["produced"]["acpi_tables"].empty());
}

}  // namespace
}  // namespace sim
