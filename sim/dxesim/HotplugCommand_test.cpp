// dxesim hotplug, run as the program: HotPlugPolicyDriver.efi on the default board and on
// topologies from JSON files, with the program playing the PCI bus driver.
#include <gtest/gtest.h>

#include "sim/dxesim/DxesimRun.h"
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

using Result = sim::DxesimResult;

Result Hotplug(const std::string& args) { return sim::RunDxesim("hotplug " + args, true); }

struct TopologyFile {
  std::filesystem::path path;
  explicit TopologyFile(const std::string& text) {
    char pattern[] = "/tmp/dxesim-hotplug-XXXXXX";
    path = std::filesystem::path(mkdtemp(pattern)) / "topology.json";
    std::ofstream(path) << text;
  }
  ~TopologyFile() { std::filesystem::remove_all(path.parent_path()); }
};

const json* Controller(const json& report, const std::string& path) {
  for (const auto& c : report["controllers"])
    if (c["path"] == path) return &c;
  return nullptr;
}

TEST(HotplugCommandTest, DefaultBoard) {
  ASSERT_NE(getenv("DXE_EFI_DIR"), nullptr);
  Result r = Hotplug("--json");
  ASSERT_EQ(r.status, 0) << r.out;
  json report = json::parse(r.out);
  std::vector<std::string> roots;
  for (const auto& c : report["root_controllers"]) roots.push_back(c["path"]);
  EXPECT_EQ(roots, (std::vector<std::string>{"PciRoot(0x0)/Pci(0x1C,0x0)", "PciRoot(0x0)/Pci(0x1C,0x2)",
                                             "PciRoot(0x0)/Pci(0x1,0x0)", "PciRoot(0x0)/Pci(0x1A,0x0)"}));
  // The discrete host router's root port takes its policy record; the switch's two hot-plug
  // ports share it: (43 - 2 - 2) / 2 = 19, and the last one the remainder.
  const json* rp1 = Controller(report, "PciRoot(0x0)/Pci(0x1C,0x0)");
  ASSERT_NE(rp1, nullptr);
  EXPECT_EQ((*rp1)["padding"]["bus_count"], 43);
  EXPECT_EQ((*rp1)["padding"]["memory"]["size"], "0x16000000");
  EXPECT_EQ((*rp1)["padding"]["memory"]["alignment_bits"], 22);
  EXPECT_EQ((*rp1)["padding"]["prefetchable_memory"]["granularity"], 64);
  const json* dsp1 = Controller(report, "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/Pci(0x1,0x0)");
  ASSERT_NE(dsp1, nullptr);
  EXPECT_EQ((*dsp1)["padding"]["bus_count"], 20);
  EXPECT_EQ((*dsp1)["padding"]["prefetchable_memory"]["size"], "0x11000000");  // 544 / 2 MiB
  // Root bridge 1's dock shares its root port's SaSetup values.
  const json* dock = Controller(report, "PciRoot(0x1)/Pci(0x1,0x0)/Pci(0x0,0x0)/Pci(0x1,0x0)");
  ASSERT_NE(dock, nullptr);
  EXPECT_EQ((*dock)["padding"]["bus_count"], 7);
  EXPECT_EQ((*dock)["status"], "EFI_SUCCESS");
  EXPECT_EQ((*dock)["state"], 3);
  // The text report names the same.
  Result text = Hotplug("");
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("PciRoot(0x0)/Pci(0x1C,0x0)  0/00:1C.0  buses 43"), std::string::npos) << text.out;
}

// A 12-port chipset: PchSetup enables root ports 10 and 14; only 10 exists. Root port 10
// (0:1D.2 by the function map, Port Number 3) has a switch with three hot-plug ports and one
// other (function 0 of device 0x1D is root port 9, without which the device would not answer);
// root bridge 1 has a root port whose Port Number says 2.
constexpr const char* kTopology = R"({
  "lpc_device_id": "0x5181",
  "root_bridges": [
    [ {"type": "root_port", "device": 29, "function": 0, "port_number": 9},
      {"type": "root_port", "device": 29, "function": 2, "port_number": 3, "hot_plug": true,
       "children": [ {"type": "switch_upstream", "children": [
         {"type": "switch_downstream", "device": 0, "hot_plug": true, "extra_buses": 2},
         {"type": "switch_downstream", "device": 1, "hot_plug": false},
         {"type": "switch_downstream", "device": 2, "hot_plug": true, "extra_buses": 2},
         {"type": "switch_downstream", "device": 5, "hot_plug": true, "extra_buses": 2} ]} ]} ],
    [ {"type": "root_port", "device": 28, "function": 0, "port_number": 2, "hot_plug": true} ]
  ],
  "pch_setup": {"bytes": {"601": 1, "605": 1, "1312": [30, 10], "1341": [100, 0, 20, 0], "1396": [6, 3]}},
  "sa_setup": {"bytes": {"126": 1}}
})";

TEST(HotplugCommandTest, TopologyFromAFile) {
  TopologyFile f(kTopology);
  Result r = Hotplug("--json --topology " + f.path.string());
  ASSERT_EQ(r.status, 0) << r.out;
  json report = json::parse(r.out);
  ASSERT_EQ(report["root_controllers"].size(), 1u);
  EXPECT_EQ(report["root_controllers"][0]["path"], "PciRoot(0x0)/Pci(0x1D,0x2)");
  EXPECT_EQ(report["root_controllers"][0]["initialize"], "EFI_SUCCESS");
  const json* rp = Controller(report, "PciRoot(0x0)/Pci(0x1D,0x2)");
  ASSERT_NE(rp, nullptr);
  EXPECT_EQ((*rp)["padding"]["bus_count"], 10);  // PchSetup entry n = 2
  EXPECT_EQ((*rp)["padding"]["memory"]["size"], "0x1400000");
  EXPECT_EQ((*rp)["padding"]["io"]["size"], "0xC00");
  EXPECT_EQ((*rp)["padding"]["prefetchable_memory"]["granularity"], 64);
  // (10 - 1 - 2) / 3 = 2 each, remainder 1 to device 5; memory (20 - 1) / 3 = 6 MiB; I/O 3 / 3.
  struct Case {
    const char* path;
    int buses;
  } cases[] = {{"PciRoot(0x0)/Pci(0x1D,0x2)/Pci(0x0,0x0)/Pci(0x0,0x0)", 2},
               {"PciRoot(0x0)/Pci(0x1D,0x2)/Pci(0x0,0x0)/Pci(0x2,0x0)", 2},
               {"PciRoot(0x0)/Pci(0x1D,0x2)/Pci(0x0,0x0)/Pci(0x5,0x0)", 3}};
  for (const Case& c : cases) {
    const json* p = Controller(report, c.path);
    ASSERT_NE(p, nullptr) << c.path;
    EXPECT_EQ((*p)["padding"]["bus_count"], c.buses) << c.path;
    EXPECT_EQ((*p)["padding"]["memory"]["size"], "0x600000") << c.path;
    EXPECT_EQ((*p)["padding"]["io"]["size"], "0x400") << c.path;
  }
  // Root bridge 1's port: Port Number 2 read through 0xD0000000 gives n = 1.
  const json* rb1 = Controller(report, "PciRoot(0x1)/Pci(0x1C,0x0)");
  ASSERT_NE(rb1, nullptr);
  EXPECT_EQ((*rb1)["padding"]["bus_count"], 30);
  EXPECT_EQ((*rb1)["padding"]["memory"]["size"], "0x6400000");
}

TEST(HotplugCommandTest, BadTopologiesAreRefusedWithTheirFault) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"root_bridges": [[{"type": "root_port", "devcie": 3}]]})", "unknown field \"devcie\""},
      {R"({"root_bridges": [[{"type": "root_port", "device": 32}]]})", "32 is above 31"},
      {R"({"root_bridges": [[{"type": "bridge"}]]})", "root_port, switch_upstream"},
      {R"({"pch_setup": {"size": 10, "bytes": {"9": [1, 2]}}})", "past the variable's size"},
      {R"({"setup": {"bytes": {"0x12": "zz"}}})", "\"zz\" is not a number"},
      {R"({"root_bridges": [[{"type": "endpoint", "children": [{"type": "endpoint"}]}]]})", "nothing behind it"},
      {R"({"root_bridges": [[{"type": "root_port"}, {"type": "root_port"}]]})", "slot taken"},
      {R"([1, 2])", "an object is expected"},
      {R"({"root_bridges": )", "parse"},
  };
  for (const Case& c : cases) {
    TopologyFile f(c.json);
    Result r = Hotplug("--topology " + f.path.string());
    EXPECT_EQ(r.status, 2) << c.json;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.json << "\n" << r.out;
  }
  Result missing = Hotplug("--topology /nonexistent/topology.json");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.out.find("cannot open"), std::string::npos);
}

}  // namespace
