// Start-up: every allocation and event creation of it failed in turn, each with its documented
// outcome, the driver still starting and nothing left unheld.
#include <gtest/gtest.h>

#include <memory>

#include "imageauth/ImageAuthTest.h"
#include "sim/board/ImageLoadBoard.h"
#include "sim/services/DevicePathPolicy.h"
#include "sim/services/FirmwareVolume.h"
#include "sim/services/VerificationReady.h"

namespace imageauthtest {
namespace {

constexpr EFI_GUID kDxeFv = {0x5C60F367, 0xA505, 0x419A, {0x85, 0x9E, 0x2A, 0x4F, 0xF6, 0xCA, 0x6F, 0xE5}};

class StartUpFaultsTest : public ImageAuthTest {
 protected:
  // The board as the driver meets it: a table trusting the DXE volume, that volume already
  // installed, and a policy that blocks every path.
  void Board() {
    platform().AddGuidHob(PLATFORM_VOLUME_TABLE_GUID,
                          sim::PlatformVolumeTableHobData({{kDxeFv, 0xFF800000, 0x400000, sim::PLATFORM_VOLUME_TRUSTED}}));
    volume_ = std::make_unique<sim::FirmwareVolume>(platform(), sim::FirmwareVolumeOptions{.name = kDxeFv});
    policy_ = std::make_unique<sim::DevicePathPolicy>(platform());
    policy_->AnswerAlways({EFI_SUCCESS, 1});
    policy_->Install();
  }
  void TearDown() override {
    volume_.reset();
    policy_.reset();
  }
  std::unique_ptr<sim::FirmwareVolume> volume_;
  std::unique_ptr<sim::DevicePathPolicy> policy_;
  const std::vector<uint8_t> file_ = sim::DevicePathBuilder().Fv(kDxeFv).FvFile(kDxeFv).End();
};

TEST_F(StartUpFaultsTest, EachAllocationOfStartUp) {
  enum Outcome { kNoTable, kNotPublished, kVolumeNotExamined, kVolumeDropped, kNoPolicyHandler };
  struct Case {
    const char* allocation;
    Outcome outcome;
  } cases[] = {
      {"the table's private copy", kNoTable},
      {"the table's published copy", kNotPublished},
      {"the handles of the volumes already installed", kVolumeNotExamined},
      {"the trusted-volume list", kVolumeDropped},
      {"the handler table", kNoPolicyHandler},
  };
  // A clean start makes exactly these allocations.
  Board();
  const uint64_t before = platform().Faults().AllocationCount();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(platform().Faults().AllocationCount() - before, std::size(cases));
  for (size_t n = 1; n <= std::size(cases); ++n) {
    const Case& c = cases[n - 1];
    TearDown();
    Renew();
    Board();
    platform().Faults().FailAllocationFromNow(n);
    EXPECT_EQ(Start(), EFI_SUCCESS) << c.allocation;
    EXPECT_EQ(platform().Faults().Injected(), 1u) << c.allocation;
    ASSERT_NE(Security2(), nullptr) << c.allocation;
    ASSERT_NE(Deferred(), nullptr) << c.allocation;
    const bool trusted = c.outcome != kNoTable && c.outcome != kVolumeNotExamined && c.outcome != kVolumeDropped;
    EXPECT_EQ(InTrustedVolumeList(volume_->Handle()), trusted) << c.allocation;
    EXPECT_EQ(platform().FindConfigurationTable(PLATFORM_VOLUME_TABLE_GUID) != nullptr,
              c.outcome != kNoTable && c.outcome != kNotPublished)
        << c.allocation;
    // The policy handler, when registered, blocks the path; the measuring handler is there
    // regardless (its registration grows the table that the first could not).
    EXPECT_EQ(gImageAuth.Handlers.Count, c.outcome == kNoPolicyHandler ? 1u : 2u) << c.allocation;
    EXPECT_EQ(gImageAuth.Handlers.Entries[gImageAuth.Handlers.Count - 1].Handler, MeasureImageHandler);
    EXPECT_EQ(Security2()->FileAuthentication(Security2(), AsDevicePath(file_), nullptr, 0, FALSE),
              c.outcome == kNoPolicyHandler ? EFI_SUCCESS : EFI_SECURITY_VIOLATION)
        << c.allocation;
    EXPECT_TRUE(OnlyDriverStateOutstanding(platform())) << c.allocation;
  }
}

TEST_F(StartUpFaultsTest, EachEventThatCannotBeCreated) {
  struct Case {
    const char* service;
    uint64_t skip;
    const char* what;
  } cases[] = {
      {"CreateEventEx", 0, "Ready to Boot"},
      {"CreateEvent", 0, "the volume notification"},
      {"CreateEvent", 1, "the verification-ready notification"},
      {"CreateEventEx", 1, "End of DXE"},
      {"CreateEvent", 2, "the ready-to-lock notification"},
  };
  Board();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const size_t events = platform().OpenEvents();
  for (const Case& c : cases) {
    TearDown();
    Renew();
    Board();
    platform().Faults().FailService(c.service, EFI_OUT_OF_RESOURCES, c.skip, 1);
    EXPECT_EQ(Start(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(platform().OpenEvents(), events - 1) << c.what;
    ASSERT_NE(Security2(), nullptr) << c.what;
    EXPECT_TRUE(OnlyDriverStateOutstanding(platform())) << c.what;
  }
}

// The Secure Boot state is read, and the verifier registered, on installations after start-up
// only: the notification is not signalled at its registration.
TEST_F(ImageAuthTest, OnlyAVerificationReadyInstallationAfterStartUpRegistersTheVerifier) {
  sim::VerificationReady ready(platform());
  ASSERT_NE(ready.Install(), nullptr);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto registered = [] {
    for (UINT32 i = 0; i < gImageAuth.Handlers.Count; ++i)
      if (gImageAuth.Handlers.Entries[i].Handler == VerifyImageHandler) return true;
    return false;
  };
  EXPECT_FALSE(registered());
  ASSERT_NE(ready.Install(), nullptr);
  ASSERT_TRUE(registered());
  // Between the policy handler and the measuring handler, and only once after a second installation.
  ASSERT_NE(ready.Install(), nullptr);
  ASSERT_EQ(gImageAuth.Handlers.Count, 3u);
  EXPECT_EQ(gImageAuth.Handlers.Entries[0].Handler, DevicePathPolicyHandler);
  EXPECT_EQ(gImageAuth.Handlers.Entries[1].Handler, VerifyImageHandler);
  EXPECT_EQ(gImageAuth.Handlers.Entries[2].Handler, MeasureImageHandler);
}

}  // namespace
}  // namespace imageauthtest
