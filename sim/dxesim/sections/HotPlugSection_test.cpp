// The boot's PCI enumeration with the real HotPlugPolicyDriver.efi on the default board.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/dxesim/Boot.h"

namespace sim {
namespace {

using nlohmann::json;

TEST(HotPlugSectionTest, TheBootAsksEveryHotPlugControllerRootPortsFirst) {
  const char* efi = std::getenv("DXE_EFI_DIR");
  ASSERT_TRUE(efi != nullptr && *efi) << "DXE_EFI_DIR is not set";
  json r = RunBoot({efi, "", ""});
  const json& hp = r["produced"]["hot_plug_controllers"];
  ASSERT_EQ(hp["root_controllers"].size(), 4u) << hp.dump(2);
  for (const auto& c : hp["root_controllers"]) {
    EXPECT_EQ(c["initialize"], "EFI_SUCCESS");
    EXPECT_EQ(c["state"], 1);
    EXPECT_TRUE(c["event_signalled"].get<bool>());
  }
  std::vector<std::string> order;
  for (const auto& c : hp["controllers"]) {
    EXPECT_EQ(c["status"], "EFI_SUCCESS") << c.dump();
    order.push_back(c["location"]);
  }
  // The four root controllers in list order, root bridge 1's hot-plug root port, then the
  // switch ports of both root bridges.
  EXPECT_EQ(order, (std::vector<std::string>{"0/00:1C.0", "0/00:1C.2", "0/00:01.0", "0/00:1A.0", "1/00:01.0", "0/03:00.0",
                                             "0/03:01.0", "1/02:00.0", "1/02:01.0"}));
  EXPECT_EQ(hp["controllers"][6]["padding"]["bus_count"], 20);  // the share with the remainder
  std::string text = BootReportText(r);
  EXPECT_NE(text.find("PciRoot(0x1)/Pci(0x1,0x0)/Pci(0x0,0x0)/Pci(0x1,0x0)  1/02:01.0  buses 7"), std::string::npos) << text;
}

}  // namespace
}  // namespace sim
