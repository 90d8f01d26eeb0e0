// The fuzz targets' checks and roll-back between inputs: an input may leave only what a driver
// keeps on purpose; what it added or changed goes, what the harness set up stays untouched, and
// an input that ended part of that setup stops the run.
#include "fuzz/FuzzPlatform.h"

#include <gtest/gtest.h>

#include "support/uefi/Guids.h"

namespace {

int gNotified = 0;
void EFIAPI CountNotify(EFI_EVENT, void*) { ++gNotified; }

constexpr EFI_GUID kKept = {0x71, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, kAdded = {0x72, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// A platform with a harness's setup: an interface, a pool buffer, a page range, a table entry,
// and an open event in the group of the platform's own DXE services table.
struct HarnessSetup {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  int iface = 1, table = 2, other = 3;
  EFI_HANDLE handle = nullptr;
  void* pool = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  EFI_EVENT event = nullptr;
  fuzzplatform::Holdings before;
  HarnessSetup() {
    handle = platform.InstallProtocol(kKept, &iface);
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 40, &pool), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
    EXPECT_EQ(platform.AddConfigurationTable(kKept, &table), EFI_SUCCESS);
    EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &DXE_SERVICES_TABLE_GUID, &event),
              EFI_SUCCESS);
    before = fuzzplatform::HoldingsOf(platform);
    gNotified = 0;
  }
};

TEST(FuzzPlatformRollBack, TakesBackWhatAnInputAddedAndLeavesTheSetupAlone) {
  HarnessSetup s;
  // The input: an interface on a handle of its own and one on the setup's handle, pool and pages
  // of its own, the setup's table entry replaced and one added, and a free that would be refused.
  int mine = 4;
  s.platform.InstallProtocol(kAdded, &mine);
  s.platform.InstallProtocol(kAdded, &mine, s.handle);
  void* pool = nullptr;
  ASSERT_EQ(s.bs->AllocatePool(EfiBootServicesData, 16, &pool), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(s.bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  ASSERT_EQ(s.platform.AddConfigurationTable(kKept, &s.other), EFI_SUCCESS);
  ASSERT_EQ(s.platform.AddConfigurationTable(kAdded, &mine), EFI_SUCCESS);
  s.platform.Faults().FailService("FreePool", EFI_INVALID_PARAMETER);
  gNotified = 0;

  fuzzplatform::RollBack(s.platform, s.before);
  fuzzplatform::CheckUnchanged(s.platform, s.before, "a roll-back");  // aborts on any difference
  EXPECT_EQ(s.platform.FindConfigurationTable(kKept), &s.table);
  EXPECT_EQ(s.platform.FindConfigurationTable(kAdded), nullptr);
  EXPECT_EQ(s.platform.OutstandingPools(), 1u);
  EXPECT_EQ(s.platform.OutstandingPages(), 2u);
  // The DXE services entry was not touched, so its group was not signalled.
  EXPECT_EQ(gNotified, 0);
  EXPECT_TRUE(s.platform.Mistakes().empty());
}

TEST(FuzzPlatformCheck, WhatADriverKeepsOnPurposePasses) {
  HarnessSetup s;
  int mine = 4;
  s.platform.InstallProtocol(kAdded, &mine);
  ASSERT_EQ(s.platform.AddConfigurationTable(kAdded, &mine), EFI_SUCCESS);
  fuzzplatform::CheckOnlyKept(s.platform, s.before, {.interfaces = 1, .tables = 1}, "an input");  // aborts on failure
  fuzzplatform::RollBack(s.platform, s.before);
  fuzzplatform::CheckUnchanged(s.platform, s.before, "a roll-back");
}

TEST(FuzzPlatformCheckDeathTest, AnythingBeyondWhatADriverKeepsStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int mine = 4;
  const struct {
    const char* left;
    void (*input)(HarnessSetup&, int*);
    const char* message;
  } cases[] = {
      {"a page range",
       [](HarnessSetup& s, int*) {
         EFI_PHYSICAL_ADDRESS a = 0;
         s.bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
       },
       "page ranges 1 -> 2"},
      {"an open event",
       [](HarnessSetup& s, int*) {
         EFI_EVENT e = nullptr;
         s.bs->CreateEvent(0, 0, nullptr, nullptr, &e);
       },
       "open events 1 -> 2"},
      {"an interface more than kept",
       [](HarnessSetup& s, int* i) {
         s.platform.InstallProtocol(kAdded, i);
         s.platform.InstallProtocol(kAdded, i);
       },
       "interfaces"},
      {"an interface of before gone, another in its place",
       [](HarnessSetup& s, int* i) {
         s.platform.UninstallProtocol(s.handle, kKept, &s.iface);
         s.platform.InstallProtocol(kAdded, i);
       },
       "interfaces"},
      {"a table entry of before replaced",
       [](HarnessSetup& s, int* i) { s.platform.AddConfigurationTable(kKept, i); },
       "configuration tables"},
      {"a mistake", [](HarnessSetup& s, int*) { s.bs->FreePool(nullptr); }, "mistake: "},
  };
  for (const auto& c : cases)
    EXPECT_DEATH(
        {
          HarnessSetup s;
          c.input(s, &mine);
          fuzzplatform::CheckOnlyKept(s.platform, s.before, {.interfaces = 1, .tables = 1}, "an input");
        },
        c.message)
        << c.left;
}

TEST(FuzzPlatformRollBackDeathTest, AnInputThatEndedPartOfTheSetupStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        HarnessSetup s;
        s.bs->FreePool(s.pool);
        fuzzplatform::RollBack(s.platform, s.before);
      },
      "a pool buffer of before was freed");
  EXPECT_DEATH(
      {
        HarnessSetup s;
        s.platform.UninstallProtocol(s.handle, kKept, &s.iface);
        fuzzplatform::RollBack(s.platform, s.before);
      },
      "an interface of before is gone");
  EXPECT_DEATH(
      {
        HarnessSetup s;
        s.bs->CloseEvent(s.event);
        fuzzplatform::RollBack(s.platform, s.before);
      },
      "open events changed");
}

}  // namespace
