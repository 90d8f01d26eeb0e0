// The entry routine and the start-up registrations on the board rig: their order and gating,
// the PMC snapshot and its mailbox, and the configuration window's runtime mapping.
#include "board/BoardInit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "board/BoardRig.h"
#include "sim/platform/PlatformFixture.h"
#include "board/BoardParts.h"
#include "support/uefi/Guids.h"
#include "support/uefi/RscHandler.h"
#include "support/uefi/PlatformNvsArea.h"

namespace boardtest {
namespace {

using sim::GuidText;

constexpr const EFI_GUID& SETUP_GUID = SETUP_VARIABLE_GUID;

TEST(BoardInitEntry, PostCodesFrameTheEntryAndTheSnapshotIsPublished) {
  Rig rig;
  rig.InstallComponents();
  rig.platform.SetVariable(u"Setup", SETUP_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, std::vector<uint8_t>(SETUP_VARIABLE_SIZE, 1));
  EXPECT_EQ(rig.Enter(), EFI_SUCCESS);
  EXPECT_EQ(gBoard.SetupStatus, EFI_SUCCESS);
  const std::vector<uint32_t> post = rig.PostCodes();
  ASSERT_GE(post.size(), 2u);
  EXPECT_EQ(post.front(), 0x7600u);
  EXPECT_EQ(post.back(), 0x767Fu);
  EXPECT_EQ(rig.Messages().front(), "POSTCODE = <00007600>\r\n");
  EXPECT_EQ(rig.Messages().back(), "POSTCODE = <0000767F>\r\n");

  // The snapshot: 48 mailbox reads in register order, the page's address at NVS offset 2620.
  ASSERT_EQ(rig.pmc->Commands().size(), PMC_SNAPSHOT_VALUES);
  for (size_t i = 0; i < PMC_SNAPSHOT_VALUES; ++i) EXPECT_EQ(rig.pmc->Commands()[i], PmcSnapshotRegister(i)) << i;
  EXPECT_EQ(PmcSnapshotRegister(6), 0x1030u);
  EXPECT_EQ(PmcSnapshotRegister(47), 0x1164u);
  const uint32_t page = rig.components->nvs.Read32(PLATFORM_NVS_PMC_SNAPSHOT_OFFSET);
  ASSERT_NE(page, 0u);
  EXPECT_EQ(page % EFI_PAGE_SIZE, 0u);
  const auto* values = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(page));
  EXPECT_EQ(values[0], sim::DefaultPmcRegister(0x1000));
  EXPECT_EQ(values[6], sim::DefaultPmcRegister(0x1030));
  EXPECT_EQ(values[47], sim::DefaultPmcRegister(0x1164));
  bool nvsPage = false;
  for (const auto& d : rig.platform.MemoryMap())
    nvsPage |= d.PhysicalStart == page && d.Type == EfiACPIMemoryNVS;
  EXPECT_TRUE(nvsPage);
  EXPECT_TRUE(sim::NoMistakes(rig.platform));
}

// Whatever the Setup read returned, every later step runs and the entry returns Success: an
// error would let the core unload an image whose events still point into it.
TEST(BoardInitEntry, TheSetupReadNeverStopsTheEntry) {
  struct Case {
    const char* what;
    size_t size;  // 0: no variable
    EFI_STATUS read;
  };
  for (const Case& c : {Case{"absent", 0, EFI_NOT_FOUND}, Case{"larger than 4453 bytes", 5000, EFI_BUFFER_TOO_SMALL},
                        Case{"4453 bytes", 4453, EFI_SUCCESS}}) {
    Rig rig;
    rig.InstallComponents();
    if (c.size) rig.platform.SetVariable(u"Setup", SETUP_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, std::vector<uint8_t>(c.size, 7));
    EXPECT_EQ(rig.Enter(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(gBoard.SetupStatus, c.read) << c.what;
    EXPECT_EQ(rig.PostCodes().back(), 0x767Fu) << c.what;
    EXPECT_NE(rig.components->nvs.Read32(PLATFORM_NVS_PMC_SNAPSHOT_OFFSET), 0u) << c.what;
  }
}

TEST(BoardInitEntry, AFailingMailboxReadLeavesTheSnapshotUnpublishedAndFreesItsPage) {
  struct Case {
    const char* what;
    sim::PmcMailbox::Failure failure;
  };
  for (const Case& c : {Case{"error bit on the 10th read", sim::PmcMailbox::Failure::Error},
                        Case{"still busy after the last wait of the 10th read", sim::PmcMailbox::Failure::NeverReady}}) {
    Rig rig;
    rig.InstallComponents();
    rig.pmc->FailCommand(10, c.failure);
    const uint64_t pages = rig.platform.OutstandingPages();
    EXPECT_EQ(rig.Enter(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(rig.pmc->Commands().size(), 10u) << c.what;  // stopped at the first failure
    EXPECT_EQ(rig.components->nvs.Read32(PLATFORM_NVS_PMC_SNAPSHOT_OFFSET), 0u) << c.what;
    EXPECT_EQ(rig.platform.OutstandingPages(), pages) << c.what;
    EXPECT_EQ(rig.PostCodes().back(), 0x767Fu) << c.what;
  }
}

TEST(BoardInitEntry, TheMailboxGivesUpAfter100001Waits) {
  Rig rig;
  rig.pmc->SetRegister(0x2000, 0x1234);
  rig.pmc->SetBusyReads(100001);  // ready at the status read after the last wait
  UINT32 value = 0;
  EXPECT_EQ(PmcMailboxRead(0x2000, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x1234u);
  const uint64_t before = rig.platform.clock().Nanoseconds();
  rig.pmc->SetBusyReads(100002);
  EXPECT_EQ(PmcMailboxRead(0x2000, &value), EFI_TIMEOUT);
  EXPECT_GE(rig.platform.clock().Nanoseconds() - before, 1'000'000'000u);  // 100,001 waits of 10 us
  rig.pmc->SetBusyReads(0);
  EXPECT_EQ(PmcMailboxRead(0x9999, &value), EFI_DEVICE_ERROR);  // a register the controller refuses
}

TEST(BoardInitEntry, NoNvsProtocolOrNoPagesSkipsTheSnapshot) {
  {
    Rig rig;
    rig.InstallComponents(/*nvs=*/false);
    EXPECT_EQ(rig.Enter(), EFI_SUCCESS);
    EXPECT_TRUE(rig.pmc->Commands().empty());
  }
  {
    Rig rig;
    rig.InstallComponents();
    rig.platform.Faults().FailAllocationsOfType(EfiACPIMemoryNVS);
    EXPECT_EQ(rig.Enter(), EFI_SUCCESS);
    EXPECT_TRUE(rig.pmc->Commands().empty());
    EXPECT_EQ(rig.components->nvs.Read32(PLATFORM_NVS_PMC_SNAPSHOT_OFFSET), 0u);
  }
}

// A UEFI 1.10 core has no Ready-to-Boot group to signal: neither handler is registered there.
TEST(BoardInitEntry, ReadyToBootHandlersOnlyOnUefi20AndLater) {
  size_t events[2];
  const uint32_t revisions[2] = {EFI_2_70_SYSTEM_TABLE_REVISION, (1 << 16) | 10};
  for (int i = 0; i < 2; ++i) {
    sim::PlatformOptions options;
    options.systemTableRevision = revisions[i];
    Rig rig(options);
    rig.InstallComponents();
    const size_t before = rig.platform.OpenEvents();
    EXPECT_EQ(rig.Enter(), EFI_SUCCESS);
    events[i] = rig.platform.OpenEvents() - before;
  }
  EXPECT_EQ(events[0] - events[1], 2u);
}

// The window gets the runtime bit descriptor by descriptor, each keeping its own attributes.
TEST(BoardInitEntry, TheConfigurationWindowIsMarkedRuntimePieceByPiece) {
  constexpr uint64_t BASE = 0xC0000000, HALF = 128ULL << 20;
  struct Case {
    const char* what;
    uint32_t length;
    uint64_t firstAfter, secondAfter;
  };
  const Case cases[] = {
      {"the whole window over two descriptors", 256u << 20, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME,
       EFI_MEMORY_WC | EFI_MEMORY_RUNTIME},
      {"the first 64 MiB", 64u << 20, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_WC},
      {"length 0", 0, EFI_MEMORY_UC, EFI_MEMORY_WC},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.InstallComponents();
    const uint64_t caps = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_RUNTIME;
    ASSERT_EQ(rig.platform.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, BASE, 2 * HALF, caps), EFI_SUCCESS);
    EFI_DXE_SERVICES* dxe = rig.platform.DxeServices();
    ASSERT_EQ(dxe->SetMemorySpaceAttributes(BASE, HALF, EFI_MEMORY_UC), EFI_SUCCESS);
    ASSERT_EQ(dxe->SetMemorySpaceAttributes(BASE + HALF, HALF, EFI_MEMORY_WC), EFI_SUCCESS);
    rig.platform.SetPcd(BOARD_PCD_TOKEN_SPACE_GUID, PCD_PCIE_WINDOW_LENGTH, c.length);
    EXPECT_EQ(rig.Enter(), EFI_SUCCESS);
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR first, second;
    ASSERT_EQ(dxe->GetMemorySpaceDescriptor(BASE, &first), EFI_SUCCESS);
    ASSERT_EQ(dxe->GetMemorySpaceDescriptor(BASE + HALF, &second), EFI_SUCCESS);
    EXPECT_EQ(first.Attributes, c.firstAfter) << c.what;
    EXPECT_EQ(second.Attributes, c.secondAfter) << c.what;
    if (c.length == (64u << 20)) {
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR rest;
      ASSERT_EQ(dxe->GetMemorySpaceDescriptor(BASE + (64u << 20), &rest), EFI_SUCCESS);
      EXPECT_EQ(rest.Attributes, EFI_MEMORY_UC) << c.what;
    }
  }
}

TEST(BoardInitEntry, WithoutTheWindowInTheMemorySpaceMapNothingIsChanged) {
  Rig rig;
  rig.InstallComponents();
  rig.platform.Faults().FailService("GetMemorySpaceDescriptor", EFI_NOT_FOUND);
  EXPECT_EQ(rig.Enter(), EFI_SUCCESS);
  EXPECT_EQ(rig.platform.Faults().Calls("SetMemorySpaceAttributes"), 0u);
}

TEST(BoardInitEntry, WithoutPcdProtocolsThePromptAndTheMappingAreSkipped) {
  sim::PlatformOptions options;
  options.pcdProtocols = false;
  Rig rig(options);
  rig.InstallComponents();
  EXPECT_EQ(rig.Enter(), EFI_SUCCESS);
  EXPECT_EQ(rig.platform.Faults().Calls("GetMemorySpaceDescriptor"), 0u);
  EXPECT_EQ(rig.PostCodes().back(), 0x767Fu);
}

// The boot-time health listener is registered with the status-code router at TPL_HIGH_LEVEL
// when the router is there, and the entry goes on without it.
TEST(BoardInitEntry, TheStatusCodeListenerIsRegisteredWithTheRouter) {
  Rig rig;
  rig.InstallComponents();
  sim::BoardComponents board(rig.platform);
  for (const sim::BoardProtocol& p : board.CoreProtocols())
    if (GuidText(p.guid) == GuidText(EFI_RSC_HANDLER_PROTOCOL_GUID)) rig.platform.InstallProtocol(p.guid, p.interface);
  EXPECT_EQ(rig.Enter(), EFI_SUCCESS);
  EXPECT_EQ(board.Listeners(), 1u);
  EXPECT_EQ(board.Register(PhatStatusCodeListener, TPL_HIGH_LEVEL), EFI_ALREADY_STARTED);
}

// Board work absorbs failures: each allocation of a whole boot of the driver (entry, End of DXE,
// PCI enumeration complete) failed in turn still gives Success, the last POST code, and no
// driver mistake; what a failed step would have kept is not left behind.
TEST(BoardInitEntry, EveryAllocationFailedInTurnIsAbsorbed) {
  auto run = [](Rig& rig) {
    rig.platform.AddGuidHob(HOST_ROUTER_INFO_HOB, HostRouterHob({1, 1, 1}));
    AddChipset(rig);
    AddChipsetRouter(rig, 1, RouterAnswering(0x0201));  // a downgrade: the measurement is armed
    rig.InstallComponents();
    EXPECT_EQ(rig.Enter(), EFI_SUCCESS);
    rig.platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    rig.platform.InstallProtocol(PCI_ENUMERATION_COMPLETE, nullptr);
  };
  uint64_t allocations = 0;
  {
    Rig rig;
    const uint64_t before = rig.platform.Faults().AllocationCount();
    run(rig);
    allocations = rig.platform.Faults().AllocationCount() - before;
    EXPECT_EQ(rig.components->tcg2.Events().size(), 1u);
  }
  ASSERT_GE(allocations, 5u);  // trace header and handle, snapshot page, SaSetup buffer, context
  for (uint64_t n = 1; n <= allocations; ++n) {
    Rig rig;
    rig.platform.Faults().FailAllocationFromNow(n);
    run(rig);
    EXPECT_EQ(rig.PostCodes().back(), 0x767Fu) << "allocation " << n;
    EXPECT_TRUE(sim::NoMistakes(rig.platform)) << "allocation " << n;
    EXPECT_LE(rig.components->tcg2.Events().size(), 1u) << "allocation " << n;
  }
}

}  // namespace
}  // namespace boardtest
