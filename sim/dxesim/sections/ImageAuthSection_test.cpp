// The boot's image loads through ImageAuthDriver.efi: what the report shows per load, the
// deferred list, and the ready-to-lock halt ending the boot at its step (--load-before-lock,
// through the dxesim command line).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim/dxesim/Boot.h"

namespace sim {
namespace {

using nlohmann::json;

std::string EfiDir() {
  const char* dir = std::getenv("DXE_EFI_DIR");
  return dir ? dir : "";
}

const json& Step(const json& report, const std::string& event) {
  for (const json& s : report["steps"])
    if (s["event"] == event) return s;
  static const json none;
  return none;
}

TEST(ImageAuthBoot, EachLoadShowsItsPathOriginStatusAndDeferral) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  json r = RunBoot(BootOptions{EfiDir(), "", ""});
  const json& loads = r["image_loads"];
  ASSERT_GE(loads.size(), 9u);
  size_t firmware = 0, deferred = 0;
  for (const json& l : loads) {
    for (const char* key : {"device_path", "origin", "status", "deferred", "reason", "records"})
      ASSERT_TRUE(l.contains(key)) << key;
    const std::string reason = l["reason"].get<std::string>();
    if (l["moment"] != "before End of DXE") {
      // Loaded once the driver lets them run: hashed and judged, each finding recorded, and let
      // through because the board runs in audit mode.
      EXPECT_EQ(reason, "accepted after verification in audit mode: 9 (signature failed, initialised)") << l["name"];
      ASSERT_EQ(l["records"].size(), 3u) << l["name"];
      EXPECT_EQ(l["records"][0]["signature_type"], "EFI_CERT_SHA256");
      continue;
    }
    // Before End of DXE the driver lets through exactly the images of firmware origin and
    // defers every other one.
    const bool isFirmware = l["origin"] == "ORIGIN_FIRMWARE";
    EXPECT_EQ(l["status"], isFirmware ? "EFI_SUCCESS" : "EFI_ACCESS_DENIED") << l["name"];
    EXPECT_EQ(l["deferred"], !isFirmware) << l["name"];
    EXPECT_EQ(reason, isFirmware ? "accepted without verification (the image was not hashed)"
                                 : "deferred: held in the deferred image list, to be loaded again later")
        << l["name"];
    EXPECT_TRUE(l["records"].empty()) << l["name"];
    firmware += isFirmware;
    deferred += !isFirmware;
  }
  EXPECT_EQ(firmware, 3u);  // the DXE volume, the volume extracted from it, the embedded option ROM
  EXPECT_EQ(deferred, 5u);
  EXPECT_EQ(loads[0]["device_path"].get<std::string>().rfind("Fv(5C60F367-A505-419A-859E-2A4FF6CA6FE5)/FvFile(", 0), 0u);
  const json& section = r["produced"]["image_authorisation"];
  ASSERT_EQ(section["deferred_at_end_of_dxe"].size(), 5u);
  EXPECT_EQ(section["deferred_at_end_of_dxe"][0]["device_path"], "PciRoot(0x0)/Pci(0x1C,0x4)/Pci(0x0,0x0)/Offset(0x0,0xFFFF)");
  EXPECT_TRUE(section["deferred_at_end_of_dxe"][4]["boot_option"].get<bool>());  // the network image
  // After ready to lock the boot manager loads them again: each passes the deferral stage and
  // drops out of the list.
  size_t reloaded = 0;
  for (const json& l : loads) reloaded += l["moment"] == "after ready to lock (deferred)";
  EXPECT_EQ(reloaded, 5u);
  EXPECT_TRUE(section["deferred_at_end"].empty());
  EXPECT_FALSE(section["ready_to_lock"]["halted"].get<bool>());
  EXPECT_EQ(Step(r, "DXE SMM ready to lock")["outcome"], "done");
  EXPECT_TRUE(r["stopped"].is_null());
  EXPECT_NE(BootReportText(r).find("option ROM read from the Ethernet card"), std::string::npos);
  EXPECT_NE(BootReportText(r).find("deferred: held in the deferred image list"), std::string::npos);
}

TEST(ImageAuthBoot, ALoadBeforeReadyToLockHaltsTheBootThere) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  char pattern[] = "/tmp/dxesim-ia-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const std::filesystem::path report = dir / "r.json";
  const std::string cmd = std::string(DXESIM_BINARY) + " boot --images " + EfiDir() + " --load-before-lock --report " +
                          report.string() + " > " + (dir / "out.txt").string();
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc)) << cmd;
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  std::ifstream in(report);
  json r = json::parse(in);
  std::filesystem::remove_all(dir);

  const json& halt = r["produced"]["image_authorisation"]["ready_to_lock"];
  EXPECT_TRUE(halt["halted"].get<bool>());
  EXPECT_EQ(halt["status_code"]["type"], "0x90000002");
  EXPECT_EQ(halt["status_code"]["value"], "0x3050007");
  EXPECT_EQ(halt["status_code"]["caller"], "F80697E9-7FD6-4665-8646-88E33EF71DFC");
  EXPECT_EQ(Step(r, "DXE SMM ready to lock")["outcome"], "stopped");
  EXPECT_NE(r["stopped"].get<std::string>().find("halted with interrupts masked"), std::string::npos);
  EXPECT_EQ(Step(r, "Ready to Boot")["outcome"], "not reached");
  // The load that caused it went through the deferral stage after End of DXE.
  bool found = false;
  for (const json& l : r["image_loads"])
    if (l["moment"] == "after End of DXE, before ready to lock") {
      found = true;
      EXPECT_FALSE(l["deferred"].get<bool>());
    }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace sim
