// The host-router security level query: root-port resolution (chipset and processor), the
// temporary bus numbers, the link bring-up, the mailbox, and each router judged on its own.
#include "board/HostRouter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "board/BoardRig.h"
#include "sim/platform/PlatformFixture.h"

namespace boardtest {
namespace {

// Runs the query over the HOB the case gives.
UINT8 Query(Rig& rig, const std::vector<uint8_t>& hob, BOOLEAN* downgraded) {
  rig.platform.AddGuidHob(HOST_ROUTER_INFO_HOB, hob);
  GetHobList();
  UINT8 enables[2] = {hob[8], hob[40]};
  return HostRouterSecurityLevel(enables, downgraded);
}

class HostRouterTest : public ::testing::Test {
 protected:
  HostRouterTest() { BoardStateReset(); }
};

TEST_F(HostRouterTest, ARouterAnswering0x301ReportsLevel3BetweenTheQueryPostCodes) {
  Rig rig;
  AddChipset(rig);
  sim::PciFunction& rp = AddChipsetRouter(rig, 1, RouterAnswering(0x00000301));
  BOOLEAN downgraded = FALSE;
  EXPECT_EQ(Query(rig, HostRouterHob({1, 1, 1}), &downgraded), 3);
  EXPECT_TRUE(downgraded);
  EXPECT_EQ(rig.PostCodes(), (std::vector<uint32_t>{0x7680, 0x7681}));
  // The command was withdrawn and the router cleared its ready bit.
  const sim::PciFunction& router = *rp.Children()[0].model;
  EXPECT_EQ(router.Get(0x54C, 4), 0u);
  EXPECT_EQ(router.Get(0x548, 4), 0x300u);
}

// Each router is judged on its own answer; the level returned is the last one's.
TEST_F(HostRouterTest, EveryRouterIsJudgedOneByOne) {
  struct Case {
    const char* what;
    sim::HostRouterConfig first, second;
    UINT8 level;
    bool downgraded;
  };
  const Case cases[] = {
      {"level 1 then no answer", RouterAnswering(0x0101), SilentRouter(), 0xFF, true},
      {"level 1 then level 5", RouterAnswering(0x0101), RouterAnswering(0x0501), 5, true},
      {"no answer then level 0", SilentRouter(), RouterAnswering(0x0001), 0, true},
      {"level 0 then level 5", RouterAnswering(0x0001), RouterAnswering(0x0501), 5, false},
      {"level 5 then level 2", RouterAnswering(0x0501), RouterAnswering(0x0201), 2, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    BoardStateReset();
    AddChipset(rig);
    AddChipsetRouter(rig, 1, c.first);
    AddChipsetRouter(rig, 2, c.second);
    BOOLEAN downgraded = FALSE;
    EXPECT_EQ(Query(rig, HostRouterHob({1, 1, 1}, {1, 1, 2}), &downgraded), c.level) << c.what;
    EXPECT_EQ(downgraded != 0, c.downgraded) << c.what;
  }
}

// Records the query skips, and those that reach no known router: the level stays 0xFF.
TEST_F(HostRouterTest, UnresolvableRecordsAreSkipped) {
  struct Case {
    const char* what;
    uint16_t lpcId, hostBridge;
    RouterRecord r0, r1;
  };
  const Case cases[] = {
      {"chipset port 13 on the 12-port variant", 0x5183, 0x4660, {1, 1, 13}, {}},
      {"chipset port 0 (numbers count from 1)", 0x7A83, 0x4660, {1, 1, 0}, {}},
      {"an unknown chipset", 0x1234, 0x4660, {1, 1, 1}, {}},
      {"processor port 2 on a class-2 processor", 0x7A83, 0x4602, {}, {1, 2, 2}},
      {"processor port 4", 0x7A83, 0x4660, {}, {1, 2, 4}},
      {"root-port kind 3", 0x7A83, 0x4660, {1, 3, 1}, {}},
      {"enable byte 2", 0x7A83, 0x4660, {2, 1, 1}, {}},
  };
  for (const Case& c : cases) {
    Rig rig;
    BoardStateReset();
    rig.machine.Pcie(0).Find(0, 0, 0)->Set(2, 2, c.hostBridge);
    AddChipset(rig, c.lpcId);
    AddChipsetRouter(rig, 1, RouterAnswering(0x0001));
    auto up = std::make_shared<sim::RootPortLink>();
    AddProcessorRouter(rig, 1, 0, RouterAnswering(0x0001), up);
    BOOLEAN downgraded = FALSE;
    EXPECT_EQ(Query(rig, HostRouterHob(c.r0, c.r1), &downgraded), 0xFF) << c.what;
    EXPECT_TRUE(downgraded) << c.what;  // nobody answered
    EXPECT_TRUE(rig.PostCodes().empty()) << c.what;
  }
}

TEST_F(HostRouterTest, ProcessorClassesAndTheirRootPorts) {
  struct Case {
    UINT32 signature;
    UINT16 id;
    UINT8 cls;
  };
  for (Case c : {Case{0x90670, 0x4660, 1}, Case{0x90670, 0x4601, 4}, Case{0x906A0, 0x4601, 0}, Case{0x906A0, 0x4622, 2},
                 Case{0x906A0, 0x4660, 4}, Case{0xB06E0, 0x461C, 2}, Case{0xB06E0, 0x4602, 4}, Case{0x806C0, 0x4614, 4}})
    EXPECT_EQ(ProcessorClass(c.signature, c.id), c.cls) << std::hex << c.signature << " " << c.id;
  struct Port {
    UINT8 cls;
    UINTN n;
    bool exists;
    UINT8 device, function;
  };
  for (Port p : {Port{1, 0, true, 6, 0}, Port{1, 1, true, 1, 0}, Port{1, 2, true, 1, 1}, Port{4, 2, true, 6, 2},
                 Port{0, 2, true, 6, 2}, Port{2, 0, true, 6, 0}, Port{2, 1, false, 0, 0}, Port{4, 3, false, 0, 0}}) {
    UINT8 device = 0, function = 0;
    EXPECT_EQ(ProcessorRootPort(p.cls, p.n, &device, &function), p.exists) << int(p.cls) << " " << p.n;
    if (p.exists) EXPECT_EQ(device * 8 + function, p.device * 8 + p.function) << int(p.cls) << " " << p.n;
  }
}

TEST_F(HostRouterTest, TemporaryBusNumbersAreRemovedAndAssignedOnesKept) {
  for (uint8_t secondary : {uint8_t{0}, uint8_t{5}}) {
    Rig rig;
    BoardStateReset();
    AddChipset(rig);
    sim::PciFunction& rp = AddChipsetRouter(rig, 1, RouterAnswering(0x0001), secondary);
    BOOLEAN downgraded = TRUE;
    EXPECT_EQ(Query(rig, HostRouterHob({1, 1, 1}), &downgraded), 0) << int(secondary);
    EXPECT_FALSE(downgraded);
    EXPECT_EQ(rp.Get(0x19, 1), secondary);
    EXPECT_EQ(rp.Get(0x1A, 1), secondary);
  }
}

// A processor root port with its link disabled is brought up before the router is looked for;
// the link stays up afterwards.
TEST_F(HostRouterTest, ADisabledProcessorLinkIsBroughtUp) {
  Rig rig;
  auto link = std::make_shared<sim::RootPortLink>();
  link->up = false;
  link->trainingReads = 3;
  sim::PciFunction& rp = AddProcessorRouter(rig, 1, 0, RouterAnswering(0x0501), link);  // class 4: port 2
  BOOLEAN downgraded = TRUE;
  EXPECT_EQ(Query(rig, HostRouterHob({}, {1, 2, 2}), &downgraded), 5);
  EXPECT_FALSE(downgraded);
  EXPECT_TRUE(link->up);
  EXPECT_EQ(rp.Get(0xB0, 1) & 0x10, 0u);
  EXPECT_EQ(rp.Get(0xC20, 1) & 0x30, 0u);
  EXPECT_EQ(rp.Get(0xC38, 1) & 0x08, 0u);
  EXPECT_EQ(rp.Get(0x508, 1) & 0x02, 0x02u);
  EXPECT_EQ(rig.platform.Faults().Calls("Stall"), 3u);  // one per training read
}

// A router whose answer register reads all ones ends its wait at once.
TEST_F(HostRouterTest, AnAllOnesAnswerFailsAtOnce) {
  Rig rig;
  AddChipset(rig);
  sim::HostRouterConfig config;
  config.allOnes = true;
  AddChipsetRouter(rig, 1, config);
  const uint64_t before = rig.platform.clock().Nanoseconds();
  BOOLEAN downgraded = FALSE;
  EXPECT_EQ(Query(rig, HostRouterHob({1, 1, 1}), &downgraded), 0xFF);
  EXPECT_TRUE(downgraded);
  EXPECT_LT(rig.platform.clock().Nanoseconds() - before, 10'000'000u);  // no 5 s wait
}

TEST_F(HostRouterTest, ADeviceThatNeverAppearsIsWaitedForHalfASecond) {
  Rig rig;
  AddChipset(rig);
  rig.machine.Pcie(0).Add(0x1C, 0, sim::MakeRootPort("empty root port", 0x8086, 0x7AB8, false, 1));
  const uint64_t before = rig.platform.clock().Nanoseconds();
  BOOLEAN downgraded = FALSE;
  EXPECT_EQ(Query(rig, HostRouterHob({1, 1, 1}), &downgraded), 0xFF);
  EXPECT_EQ(rig.platform.Faults().Calls("Stall"), 500u);
  EXPECT_GE(rig.platform.clock().Nanoseconds() - before, 500'000'000u);
  EXPECT_TRUE(rig.PostCodes().empty());
}

TEST_F(HostRouterTest, AHobTooShortForItsRecordsCountsAsAbsent) {
  Rig rig;
  AddChipset(rig);
  AddChipsetRouter(rig, 1, RouterAnswering(0x0001));
  // A GUID HOB of 24 + 10 bytes: record 0's enable and kind, but no port number.
  std::vector<uint8_t> hob(24 + 10, 0);
  hob[0] = 0x04;
  hob[2] = static_cast<uint8_t>(hob.size());
  std::memcpy(hob.data() + 8, &HOST_ROUTER_INFO_HOB, 16);
  hob[24 + 8] = 1, hob[24 + 9] = 1;
  rig.platform.AddRawHob(hob);
  GetHobList();
  const UINT8 enables[2] = {1, 0};
  BOOLEAN downgraded = FALSE;
  EXPECT_EQ(HostRouterSecurityLevel(enables, &downgraded), 0xFF);
  EXPECT_TRUE(rig.PostCodes().empty());
}

}  // namespace
}  // namespace boardtest
