// The boot's memory-type section: every CPU's MTRRs around Ready to Boot, as BoardInitDriver.efi
// programs them through the MP services.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/dxesim/Boot.h"

namespace sim {
namespace {

using nlohmann::json;

TEST(MemoryTypesBoot, AfterTheBootEveryCpuHoldsTheSameWriteBackDefaultMtrrs) {
  const char* dir = std::getenv("DXE_EFI_DIR");
  ASSERT_TRUE(dir && *dir) << "DXE_EFI_DIR is not set";
  json r = RunBoot(BootOptions{dir, "", ""});
  const json& s = r["produced"]["memory_types"];
  ASSERT_TRUE(s["reached"].get<bool>());
  ASSERT_EQ(s["after_ready_to_boot"].size(), 4u);
  for (const json& cpu : s["after_ready_to_boot"]) {
    EXPECT_EQ(cpu["variable"], s["after_ready_to_boot"][0]["variable"]) << cpu["cpu"];
    EXPECT_EQ(cpu["fixed"], s["before_ready_to_boot"][0]["fixed"]) << "fixed ranges rewritten unchanged";
    EXPECT_EQ(cpu["default_type_msr"], "0xC06") << cpu["cpu"];
  }
  EXPECT_TRUE(s["identical_after"].get<bool>());
  EXPECT_EQ(s["before_ready_to_boot"][0]["default_type_msr"], "0xC00");
  // The board's layout survives: DRAM write-back to TOUUD (18 GiB), the flash now uncached.
  auto typeAt = [&](uint64_t a) {
    for (const json& m : s["effective_map"]) {
      uint64_t base = std::stoull(m["base"].get<std::string>(), nullptr, 16);
      if (a >= base && a - base < std::stoull(m["length"].get<std::string>(), nullptr, 16)) return m["type"].get<std::string>();
    }
    return std::string("none");
  };
  EXPECT_EQ(typeAt(0x1000000), "WB");
  EXPECT_EQ(typeAt(0xFF000000), "UC");
  EXPECT_EQ(typeAt(17ULL << 30), "WB");
  EXPECT_EQ(typeAt(18ULL << 30), "UC");
  EXPECT_EQ(typeAt(0xA0000), "UC");
  bool faults = false;
  for (const json& e : r["trace"]) faults |= e["kind"] == "fault";
  EXPECT_FALSE(faults);
  EXPECT_NE(BootReportText(r).find("every CPU holds identical MTRRs"), std::string::npos);
}

}  // namespace
}  // namespace sim
