// The boot's Secure Boot section: the default board in audit mode judges every non-firmware
// load, records what it found under the load's device path, and hands each accepted image and
// its disk to the measurement component.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "sim/dxesim/Boot.h"

namespace sim {
namespace {

using nlohmann::json;

TEST(SecureBootBoot, AuditRecordsAndMeasurementsOfTheLoads) {
  const char* dir = std::getenv("DXE_EFI_DIR");
  ASSERT_TRUE(dir && *dir) << "DXE_EFI_DIR is not set";
  json r = RunBoot(BootOptions{dir, "", ""});
  const json& s = r["produced"]["secure_boot"];
  ASSERT_TRUE(s.is_object()) << r["produced"].dump();

  // Each judged image: three digest records (SHA-256, -384, -512), found in no database.
  std::set<std::string> judged;
  for (const json& rec : s["execution_information"]) {
    EXPECT_EQ(rec["action"], 9) << rec.dump();
    judged.insert(rec["name"].get<std::string>());
  }
  EXPECT_EQ(s["execution_information"].size(), 3 * judged.size());
  // Every load after End of DXE that is not of firmware origin was judged and measured.
  std::set<std::string> measured;
  for (const json& m : s["measured_images"]) measured.insert(m["device_path"].get<std::string>());
  for (const json& l : r["image_loads"]) {
    if (l["moment"] == "before End of DXE" || l["origin"] == "ORIGIN_FIRMWARE") continue;
    EXPECT_EQ(l["status"], "EFI_SUCCESS") << l.dump();  // audit mode refuses nothing
    EXPECT_TRUE(judged.count(l["device_path"].get<std::string>())) << l["device_path"];
    EXPECT_TRUE(measured.count(l["device_path"].get<std::string>())) << l["device_path"];
  }
  // Images on the USB stick bring the stick itself as the measured disk.
  bool usbDisk = false;
  for (const json& d : s["measured_disks"]) usbDisk |= d.get<std::string>() == "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)";
  EXPECT_TRUE(usbDisk) << s["measured_disks"].dump();
  EXPECT_TRUE(s["db_authority_record"].is_null());
}

}  // namespace
}  // namespace sim
