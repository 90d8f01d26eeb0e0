// The DIMM population prompt, armed by the entry routine when PCD 502 is TRUE and shown on the
// next installation of ConsoleReadySignalProtocol.
#include <gtest/gtest.h>

#include "board/BoardRig.h"
#include "sim/platform/PlatformFixture.h"

namespace boardtest {
namespace {

constexpr char16_t PROMPT[] =
    u"Error...! Invalid DIMM Population.Slot 0 can't be populated when Slot 1 is not populated on the same "
    u"channelPress <Y> to Continue. <N> to Shutdown";

EFI_HANDLE ConsoleReady(sim::Platform& p) { return p.InstallProtocol(CONSOLE_READY, nullptr); }

class DimmPromptTest : public ::testing::Test {
 protected:
  void Arm(bool invalidPopulation = true) {
    rig.platform.SetPcd(PCD_INVALID_DIMM_POPULATION, invalidPopulation);
    rig.InstallComponents();
    ASSERT_EQ(rig.Enter(), EFI_SUCCESS);
  }
  Rig rig;
};

// Keys other than Y/y and N/n are read and ignored; Y or y ends the prompt and the boot goes on.
TEST_F(DimmPromptTest, OnlyYesOrNoEndsTheWait) {
  Arm();
  rig.platform.ScriptKeys({{0, u'a'}, {0, u'\r'}, {0x17, 0}, {0, u'y'}, {0, u'z'}});
  ConsoleReady(rig.platform);
  EXPECT_EQ(rig.platform.ConsoleOutput(), PROMPT);
  EXPECT_EQ(rig.platform.PendingKeys(), 1u);  // 'z' was never read
  EXPECT_FALSE(rig.platform.Reset().has_value());
  EXPECT_EQ(rig.platform.trace().Of("key"), (std::vector<std::string>{"a", "\r", "scan 23", "y"}));
}

TEST_F(DimmPromptTest, UpperCaseYContinuesToo) {
  Arm();
  rig.platform.ScriptKeys(u"Y");
  ConsoleReady(rig.platform);
  EXPECT_EQ(rig.platform.PendingKeys(), 0u);
  EXPECT_FALSE(rig.platform.Reset().has_value());
}

// N asks for a shutdown; should ResetSystem return, the prompt keeps waiting.
TEST_F(DimmPromptTest, NoShutsTheMachineDown) {
  Arm();
  rig.platform.ScriptKeys(u"Nxy");
  ConsoleReady(rig.platform);
  ASSERT_TRUE(rig.platform.Reset().has_value());
  EXPECT_EQ(rig.platform.Reset()->type, EfiResetShutdown);
  EXPECT_EQ(rig.platform.Reset()->status, EFI_SUCCESS);
  EXPECT_TRUE(rig.platform.Reset()->data.empty());
  EXPECT_EQ(rig.platform.PendingKeys(), 0u);
}

TEST_F(DimmPromptTest, ShownOnceOnly) {
  Arm();
  rig.platform.ScriptKeys(u"y");
  ConsoleReady(rig.platform);
  ConsoleReady(rig.platform);
  EXPECT_EQ(rig.platform.ConsoleOutput(), PROMPT);
}

TEST_F(DimmPromptTest, WithoutBothConsolesThePromptWaitsForALaterInstallation) {
  Arm();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* conOut = rig.platform.SystemTable()->ConOut;
  rig.platform.SystemTable()->ConOut = nullptr;
  ConsoleReady(rig.platform);
  EXPECT_TRUE(rig.platform.ConsoleOutput().empty());
  rig.platform.SystemTable()->ConOut = conOut;
  rig.platform.ScriptKeys(u"y");
  ConsoleReady(rig.platform);
  EXPECT_EQ(rig.platform.ConsoleOutput(), PROMPT);
}

TEST_F(DimmPromptTest, AnInstallationBeforeTheEntryDoesNotShowIt) {
  ConsoleReady(rig.platform);
  Arm();
  EXPECT_TRUE(rig.platform.ConsoleOutput().empty());
}

TEST_F(DimmPromptTest, AValidPopulationArmsNothing) {
  Arm(false);
  ConsoleReady(rig.platform);
  EXPECT_TRUE(rig.platform.ConsoleOutput().empty());
}

}  // namespace
}  // namespace boardtest
