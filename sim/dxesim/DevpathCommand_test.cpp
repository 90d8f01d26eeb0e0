// dxesim devpath, run as the program: hexadecimal in, the converter's text out.
#include <gtest/gtest.h>

#include "sim/dxesim/DxesimRun.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using Result = sim::DxesimResult;

Result Dxesim(const std::string& args) { return sim::RunDxesim("devpath " + args); }

// PciRoot(0x0), Pci(0x1C,0x0), an IPv4 node (27 bytes), a VT-100 vendor node, the end node.
constexpr const char* kPciRoot = "02010C00D041030A00000000";
constexpr const char* kPci = "01010600001C";
constexpr const char* kIpv4 = "030C1B00C0A80002C0A8000144004300060001C0A800FEFFFFFF00";
constexpr const char* kVt100 = "030A14006560A6DF19B4D3119A2D0090273FC14D";
constexpr const char* kEnd = "7FFF0400";

TEST(DevpathCommandTest, ConvertsPathsAndNodes) {
  const struct {
    std::string args;
    const char* text;
  } cases[] = {
      {std::string(kPciRoot) + kPci + kEnd, "PciRoot(0x0)/Pci(0x1C,0x0)\n"},
      // Bytes spread over arguments with separators, lower case, no end node.
      {"0x02:01:0c:00:d0:41:03:0a:00:00:00:00 \"01 01 06 00 00 1c\"", "PciRoot(0x0)/Pci(0x1C,0x0)\n"},
      {std::string(kPciRoot) + kIpv4 + kVt100 + kEnd,
       "PciRoot(0x0)/IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)/"
       "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)\n"},
      {std::string(kPciRoot) + kIpv4 + kVt100 + kEnd + " --display-only --shortcuts",
       "PciRoot(0x0)/IPv4(192.168.0.1)/VenVt100()\n"},
      {std::string(kPci) + kPciRoot + " --node", "Pci(0x1C,0x0)\n"},
      {std::string(kVt100) + " --node --shortcuts", "VenVt100()\n"},
      {kEnd, "\n"},
      // A node with a length below its header ends the walk.
      {std::string(kPciRoot) + "01010000" + kPci + kEnd, "PciRoot(0x0)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Dxesim(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.text);
  }
}

TEST(DevpathCommandTest, RefusesBadInput) {
  for (const char* args : {"0102030", "01zz", "\"\"", "010106 --node", "0101FF00001C --node"}) {
    SCOPED_TRACE(args);
    Result r = Dxesim(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
