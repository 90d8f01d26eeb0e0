// dxesim mtrr, run as the program: requests in, the engine's registers and map out.
#include <gtest/gtest.h>

#include "sim/dxesim/DxesimRun.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

using Result = sim::DxesimResult;

Result Dxesim(const std::string& args) { return sim::RunDxesim("mtrr " + args); }

// With base 16, stoull accepts the 0x prefix that the JSON strings carry.
uint64_t Num(const json& hex) { return std::stoull(hex.get<std::string>(), nullptr, 16); }

TEST(MtrrCommandTest, JsonGivesEveryRequestsStatusTheRegistersAndAMapOfTheWholeAddressSpace) {
  // The requests mix notations on purpose: 2147483648 is 0x80000000, "uc" is lower case and 6
  // means WB. The fourth is refused because 0x2000 bytes at 0xA0000 is only half of a 16 KiB fixed
  // range; the fifth because memory type 3 is reserved.
  Result r = Dxesim("0:0x80000000:WB 2147483648:0x80000000:uc 0x100000000:0x100000000:6 0xA0000:0x2000:UC "
                    "0x200000000:0x1000:3 --json");
  // Refused requests are results, not failures of the program, so the exit status stays 0.
  ASSERT_EQ(r.status, 0) << r.out;
  json j = json::parse(r.out);
  ASSERT_EQ(j["requests"].size(), 5u);
  const char* statuses[] = {"EFI_SUCCESS", "EFI_SUCCESS", "EFI_SUCCESS", "EFI_UNSUPPORTED", "EFI_INVALID_PARAMETER"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(j["requests"][i]["status"], statuses[i]) << i;
  EXPECT_EQ(j["requests"][1]["base"], "0x80000000");
  EXPECT_EQ(j["requests"][2]["type"], "WB");
  // Default UC: WB [0, 2 GiB) and WB [4 GiB, 8 GiB), one MTRR each.
  ASSERT_EQ(j["variable"].size(), 2u);
  // The base register is address 0 with type 6 in its low byte. The mask is 2^39 - 2^31 =
  // 0x7F80000000 plus the valid bit 0x800.
  EXPECT_EQ(j["variable"][0], (json{{"slot", 0}, {"base", "0x6"}, {"mask", "0x7F80000800"}, {"range_base", "0x0"},
                                    {"range_length", "0x80000000"}, {"type", "WB"}}));
  EXPECT_EQ(j["variable"][1]["range_base"], "0x100000000");
  ASSERT_EQ(j["fixed"].size(), 11u);
  // One type byte for each of eight 64 KiB ranges, all WB from the first request; the leading zero
  // isn't printed.
  EXPECT_EQ(j["fixed"][0], "0x606060606060606");
  // Bits 11 and 10 enable the MTRRs and the fixed ranges; the low byte is the default type, UC =
  // 0.
  EXPECT_EQ(j["default_type_msr"], "0xC00");
  // The map covers [0, 2^39) without gaps.
  uint64_t at = 0;
  for (const json& m : j["map"]) {
    EXPECT_EQ(Num(m["base"]), at);
    at += Num(m["length"]);
  }
  EXPECT_EQ(at, 1ULL << 39);
  EXPECT_EQ(j["map"][0], (json{{"base", "0x0"}, {"length", "0x80000000"}, {"type", "WB"}}));
  // This range takes its type from the default, which is why the second request used no variable
  // MTRR.
  EXPECT_EQ(j["map"][1], (json{{"base", "0x80000000"}, {"length", "0x80000000"}, {"type", "UC"}}));
  EXPECT_EQ(j["map"][2], (json{{"base", "0x100000000"}, {"length", "0x100000000"}, {"type", "WB"}}));
}

TEST(MtrrCommandTest, VcntWidthAndDefaultShapeTheProcessor) {
  // Two MTRRs: the third disjoint range does not fit.
  Result r = Dxesim("--vcnt 2 --width 36 --default WB 0x100000000:0x1000000:UC 0x200000000:0x1000000:WC "
                    "0x300000000:0x1000000:WT --json");
  ASSERT_EQ(r.status, 0) << r.out;
  json j = json::parse(r.out);
  EXPECT_EQ(j["requests"][2]["status"], "EFI_OUT_OF_RESOURCES");
  EXPECT_EQ(j["variable"].size(), 2u);
  EXPECT_EQ(j["default_type_msr"], "0xC06");
  // 2^36 - 2^24 = 0xFFF000000 for a 16 MiB range, plus the valid bit 0x800.
  EXPECT_EQ(j["variable"][0]["mask"], "0xFFF000800");  // 36-bit mask
  EXPECT_EQ(Num(j["map"].back()["base"]) + Num(j["map"].back()["length"]), 1ULL << 36);
  // Beyond the width: the engine's status, and the program still ran.
  r = Dxesim("--width 32 0x100000000:0x1000:WB --json");
  ASSERT_EQ(r.status, 0);
  // 0x100000000 is 2^32, the first address that 32 bits can't reach.
  EXPECT_EQ(json::parse(r.out)["requests"][0]["status"], "EFI_UNSUPPORTED");
  // The text form names the same things.
  r = Dxesim("0:0x80000000:WB");
  ASSERT_EQ(r.status, 0);
  for (const char* text : {"[0x0 +0x80000000) WB: EFI_SUCCESS", "variable 0: base 0x6 mask 0x7F80000800",
                           "default type MSR 0x2FF = 0xC00", "Effective memory-type map", "[0x80000000 +0x7F80000000) UC"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

TEST(MtrrCommandTest, UsageErrorsExitTwoAndPrintNothing) {
  // "0x" alone fails since its prefix is stripped only when digits follow, and the long decimal
  // overflows 64 bits. Type 2 is accepted in a request but not as the default. 41 and 31 lie just
  // outside the option ranges 0-40 and 32-52.
  for (const char* args : {"", "0:0x1000", "0:0x1000:WB:1", "x:0x1000:WB", "0:0x1000:XX", "0:0x1000:7",
                           "0x:0x1000:WB", "0:99999999999999999999999:WB", "--vcnt 41 0:0x1000:WB",
                           "--width 31 0:0x1000:WB", "--default 2 0:0x1000:WB", "--bogus 0:0x1000:WB"}) {
    Result r = Dxesim(args);
    EXPECT_EQ(r.status, 2) << args;
    // Requests and the default type are parsed before any output, and RunMtrr's messages go to
    // std::cerr.
    EXPECT_EQ(r.out, "") << args;
  }
}

}  // namespace
