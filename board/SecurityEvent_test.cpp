// Security events at End of DXE: the decision from SaSetup and the host routers, the handler,
// and the measure action through TCG2 with its TPM 1.2 fall-back.
#include "board/SecurityEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "board/BoardRig.h"
#include "sim/platform/PlatformFixture.h"
#include "sim/services/Tcg.h"
#include "support/uefi/Guids.h"

namespace boardtest {
namespace {

constexpr const EFI_GUID& SA_SETUP = SA_SETUP_VARIABLE_GUID;
const std::string DMA = "DMA Protection Disabled", DOWNGRADE = "Security Level is Downgraded to 0";

void SetSaSetup(sim::Platform& p, std::optional<uint8_t> dmaSwitch, size_t size = 1159) {
  if (!dmaSwitch) return;
  std::vector<uint8_t> data(size, 0xA5);
  if (size > 125) data[125] = *dmaSwitch;
  p.SetVariable(u"SaSetup", SA_SETUP, EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
}

std::vector<std::string> Measured(const sim::Tcg2Model& tpm) {
  std::vector<std::string> texts;
  for (const auto& e : tpm.Events()) {
    EXPECT_EQ(e.pcr, 7u);
    EXPECT_EQ(e.type, 0x80000007u);
    texts.emplace_back(e.data.begin(), e.data.end());
  }
  return texts;
}

struct Router {
  bool present;
  sim::HostRouterConfig config;
};
const Router NONE{false, {}};
Router Level(uint8_t level) { return {true, RouterAnswering((uint32_t{level} << 8) | 1)}; }
const Router SILENT{true, SilentRouter()};

// Boots the rig through its entry with this SaSetup and up to two routers (on chipset root
// ports 1 and 2, both enabled in HostRouterInfoHob when present), then signals End of DXE.
void Boot(Rig& rig, std::optional<uint8_t> dmaSwitch, Router first, Router second = NONE, size_t saSetupSize = 1159) {
  SetSaSetup(rig.platform, dmaSwitch, saSetupSize);
  AddChipset(rig);
  if (first.present) AddChipsetRouter(rig, 1, first.config);
  if (second.present) AddChipsetRouter(rig, 2, second.config);
  if (first.present || second.present)
    rig.platform.AddGuidHob(HOST_ROUTER_INFO_HOB, HostRouterHob({first.present, 1, 1}, {second.present, 1, 2}));
  rig.InstallComponents();
  ASSERT_EQ(rig.Enter(), EFI_SUCCESS);
  rig.platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
}

TEST(SecurityEventDecision, WhatIsMeasured) {
  struct Case {
    const char* what;
    std::optional<uint8_t> dmaSwitch;
    Router first, second;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"DMA off, no router", 0, NONE, NONE, {DMA}},
      {"DMA on, router at level 1", 1, Level(1), NONE, {DOWNGRADE}},
      {"DMA off, router at level 2: the DMA event first", 0, Level(2), NONE, {DMA, DOWNGRADE}},
      {"DMA on, router at level 0", 1, Level(0), NONE, {}},
      {"DMA on, router at level 5", 1, Level(5), NONE, {}},
      {"DMA on, a router that never answers", 1, SILENT, NONE, {DOWNGRADE}},
      {"DMA on, a downgraded router before one at level 5", 1, Level(1), Level(5), {DOWNGRADE}},
      {"DMA on, routers at levels 0 and 5", 1, Level(0), Level(5), {}},
      {"no SaSetup, a downgraded router", std::nullopt, Level(1), NONE, {DOWNGRADE}},
      {"no SaSetup, no router", std::nullopt, NONE, NONE, {}},
  };
  for (const Case& c : cases) {
    Rig rig;
    Boot(rig, c.dmaSwitch, c.first, c.second);
    EXPECT_EQ(Measured(rig.components->tcg2), c.events) << c.what;
    EXPECT_TRUE(sim::NoMistakes(rig.platform)) << c.what;
  }
}

// A SaSetup larger than the 1159-byte buffer is not read: no DMA event, the routers still are.
TEST(SecurityEventDecision, AnOversizedSaSetupSkipsOnlyTheDmaMeasurement) {
  Rig rig;
  Boot(rig, 0, Level(1), NONE, 2000);
  EXPECT_EQ(Measured(rig.components->tcg2), (std::vector<std::string>{DOWNGRADE}));
}

// Nothing due: no End-of-DXE event is made at all, and the SaSetup buffer is given back.
TEST(SecurityEventDecision, NothingDueArmsNothingAndLeavesNothing) {
  size_t opened[2];
  for (int i = 0; i < 2; ++i) {
    Rig rig;
    SetSaSetup(rig.platform, i == 0 ? 1 : 0);
    rig.InstallComponents();
    const size_t events = rig.platform.OpenEvents(), pools = rig.platform.OutstandingPools();
    ASSERT_EQ(rig.Enter(), EFI_SUCCESS);
    opened[i] = rig.platform.OpenEvents() - events;
    // Beyond the debug trace's header and handle, only the measurement context may stay.
    EXPECT_EQ(rig.platform.OutstandingPools() - pools, i == 0 ? 2u : 3u);
  }
  EXPECT_EQ(opened[1] - opened[0], 1u);
}

TEST(SecurityEventDecision, AFailedContextOrEventCreationMeasuresNothingAndLeaksNothing) {
  for (const char* fault : {"context", "event"}) {
    Rig rig;
    SetSaSetup(rig.platform, 0);
    rig.InstallComponents();
    BoardStateReset();
    GetHobList();
    FrameLookupDxeServices();
    const size_t pools = rig.platform.OutstandingPools();
    if (std::string(fault) == "context") rig.platform.Faults().FailAllocationFromNow(2);  // SaSetup's buffer first
    else rig.platform.Faults().FailService("CreateEventEx", EFI_OUT_OF_RESOURCES);
    SecurityEventDecision();
    EXPECT_EQ(rig.platform.OutstandingPools(), pools) << fault;
    rig.platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    EXPECT_TRUE(rig.components->tcg2.Events().empty()) << fault;
  }
}

// The handler closes its event before freeing the context, so a second signal of the group
// reaches neither the handler nor freed memory.
TEST(SecurityEventHandler, ASecondEndOfDxeMeasuresNothingMore) {
  Rig rig;
  Boot(rig, 0, NONE);
  rig.platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EXPECT_EQ(Measured(rig.components->tcg2), (std::vector<std::string>{DMA}));
  EXPECT_TRUE(sim::NoMistakes(rig.platform));
}

class MeasureActionTest : public ::testing::Test {
 protected:
  MeasureActionTest() { BoardStateReset(); }
  EFI_STATUS Measure(const std::string& text) { return MeasureAction(text.data(), text.size()); }
  UINT32 BufferU32(size_t offset) {
    UINT32 v;
    std::memcpy(&v, gSecurityEvent.EventBuffer + offset, 4);
    return v;
  }
  Rig rig;
  sim::TcgModel tcg;
};

TEST_F(MeasureActionTest, Tcg2EventLayoutAndPcr7) {
  rig.InstallComponents();
  EXPECT_EQ(Measure(DMA), EFI_SUCCESS);
  EXPECT_EQ(BufferU32(0), 41u);  // Size: 18 + 23
  EXPECT_EQ(BufferU32(4), 14u);  // HeaderSize
  EXPECT_EQ(gSecurityEvent.EventBuffer[8] | gSecurityEvent.EventBuffer[9] << 8, 1);  // HeaderVersion
  EXPECT_EQ(BufferU32(10), 7u);
  EXPECT_EQ(BufferU32(14), 0x80000007u);
  EXPECT_EQ(std::memcmp(gSecurityEvent.EventBuffer + 18, DMA.data(), DMA.size()), 0);
  const auto& tpm = rig.components->tcg2;
  EXPECT_EQ(tpm.Pcr(7), sim::Tcg2Model::Extend({}, sim::Tcg2Model::Sha256(DMA.data(), DMA.size())));
}

TEST_F(MeasureActionTest, WithoutTcg2TheTpm12ProtocolMeasures) {
  rig.InstallComponents(true, true, true, /*tcg2=*/false);
  rig.platform.InstallProtocol(EFI_TCG_PROTOCOL_GUID, tcg.Protocol());
  EXPECT_EQ(Measure(DMA), EFI_SUCCESS);
  EXPECT_EQ(BufferU32(0), 7u);
  EXPECT_EQ(BufferU32(4), 0x80000007u);
  EXPECT_EQ(BufferU32(28), 23u);  // EventSize
  ASSERT_EQ(tcg.Events().size(), 1u);
  EXPECT_EQ(tcg.Events()[0].digest, sim::TcgModel::Sha1(DMA.data(), DMA.size()));
  // The TPM filled the digest into the record it logged.
  ASSERT_EQ(tcg.EventLog().size(), 32u + 23u);
  EXPECT_EQ(std::memcmp(tcg.EventLog().data() + 8, tcg.Events()[0].digest.data(), 20), 0);
}

TEST(MeasureAction, WhenTcg2FailsTheTpm12ProtocolIsTriedOnce) {
  struct Case {
    const char* what;
    EFI_STATUS tcg2;  // what HashLogExtendEvent returns
    bool tpm12Installed;
    EFI_STATUS result;
    size_t tpm12Events;
  };
  const Case cases[] = {
      {"a TPM 2.0 error with TPM 1.2 present", EFI_DEVICE_ERROR, true, EFI_SUCCESS, 1},
      {"a TPM 2.0 error, no TPM 1.2", EFI_DEVICE_ERROR, false, EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    Rig r;
    sim::TcgModel tpm12;
    BoardStateReset();
    r.InstallComponents();
    if (c.tpm12Installed) r.platform.InstallProtocol(EFI_TCG_PROTOCOL_GUID, tpm12.Protocol());
    r.components->tcg2.FailHashLogExtend(c.tcg2);
    EXPECT_EQ(MeasureAction(DMA.data(), DMA.size()), c.result) << c.what;
    EXPECT_EQ(tpm12.Events().size(), c.tpm12Events) << c.what;
  }
}

// A full TCG2 log still had PCR 7 extended: measuring again through TPM 1.2 would count it twice.
TEST(MeasureAction, AFullTcg2LogIsNotMeasuredAgainThroughTpm12) {
  Rig rig;
  BoardStateReset();
  sim::Tcg2Model small(80);  // room for the log's header event only
  sim::TcgModel tpm12;
  rig.platform.InstallProtocol(EFI_TCG2_PROTOCOL_GUID, small.Protocol());
  rig.platform.InstallProtocol(EFI_TCG_PROTOCOL_GUID, tpm12.Protocol());
  EXPECT_EQ(MeasureAction(DMA.data(), DMA.size()), EFI_VOLUME_FULL);
  ASSERT_EQ(small.Events().size(), 1u);
  EXPECT_FALSE(small.Events()[0].logged);
  EXPECT_TRUE(small.Truncated());
  EXPECT_TRUE(tpm12.Events().empty());
}

// The text must fit the 1024-byte record after its head: 1006 bytes for TCG2, 992 for TPM 1.2.
TEST(MeasureAction, TextsTooLongForTheRecord) {
  struct Case {
    bool tcg2;
    size_t length;
    EFI_STATUS result;
    size_t tcg2Events, tpm12Events;
  };
  for (Case c : {Case{true, 1006, EFI_SUCCESS, 1, 0}, Case{true, 1007, EFI_BUFFER_TOO_SMALL, 0, 0},
                 Case{false, 992, EFI_SUCCESS, 0, 1}, Case{false, 993, EFI_BUFFER_TOO_SMALL, 0, 0}}) {
    Rig rig;
    sim::TcgModel tpm12;
    BoardStateReset();
    rig.InstallComponents(true, true, true, c.tcg2);
    rig.platform.InstallProtocol(EFI_TCG_PROTOCOL_GUID, tpm12.Protocol());
    const std::string text(c.length, 'a');
    EXPECT_EQ(MeasureAction(text.data(), text.size()), c.result) << c.length;
    EXPECT_EQ(rig.components->tcg2.Events().size(), c.tcg2Events) << c.length;
    EXPECT_EQ(tpm12.Events().size(), c.tpm12Events) << c.length;
  }
}

}  // namespace
}  // namespace boardtest
