// The deferred image list: refusal and queueing before End of DXE, release and the Loaded mark
// after it, GetImageInfo's compaction at index 0 only, outside paths that are invalid, failed
// allocations while queueing, and the ready-to-lock halt.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <memory>

#include "imageauth/DevicePathCopy.h"
#include "imageauth/ImageAuthTest.h"
#include "sim/board/DefaultBoard.h"
#include "sim/machine/Machine.h"
#include "sim/services/SmmReadyToLock.h"
#include "support/uefi/Guids.h"

namespace imageauthtest {
namespace {

using sim::DevicePathBuilder;

std::vector<uint8_t> UsbFile(std::u16string_view name) {
  return DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(1, 0).HardDrive(1, 2048, 4096).File(name).End();
}

struct Info {
  EFI_STATUS status;
  std::vector<uint8_t> path;
  BOOLEAN bootOption;
  void* image;
  UINTN size;
};

class DeferredImagesTest : public ImageAuthTest {
 protected:
  void SetUp() override { ASSERT_EQ(Start(), EFI_SUCCESS); }
  Info Get(UINTN index) {
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    Info info{};
    info.image = reinterpret_cast<void*>(1);
    info.size = 99;
    info.status = Deferred()->GetImageInfo(Deferred(), index, &path, &info.image, &info.size, &info.bootOption);
    if (!EFI_ERROR(info.status)) {
      const auto* p = reinterpret_cast<const uint8_t*>(path);
      info.path.assign(p, p + DevicePathValidSize(path));
    }
    return info;
  }
  void EndOfDxe() { platform().SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID); }
  std::vector<uint8_t> a_ = UsbFile(u"\\a.efi"), b_ = UsbFile(u"\\b.efi"), c_ = UsbFile(u"\\c.efi");
};

TEST_F(DeferredImagesTest, BeforeEndOfDxeEachImageIsRefusedAndQueuedOnce) {
  EXPECT_EQ(Load(a_, true), EFI_ACCESS_DENIED);
  EXPECT_EQ(Load(b_), EFI_ACCESS_DENIED);
  EXPECT_EQ(Load(a_), EFI_ACCESS_DENIED);  // the same path again, from another buffer
  std::vector<uint8_t> again = a_;
  EXPECT_EQ(Load(again), EFI_ACCESS_DENIED);
  ASSERT_EQ(gImageAuth.Deferred.Count, 2u);
  // The list grows by exactly one entry per image: its block holds two.
  for (const sim::PoolBuffer& b : platform().Pools())
    if (b.buffer == gImageAuth.Deferred.Entries) EXPECT_EQ(b.size, 2 * sizeof(DeferredImageEntry));
  Info first = Get(0), second = Get(1);
  EXPECT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(first.path, a_);
  EXPECT_EQ(first.bootOption, TRUE);  // the BootPolicy of the first refusal
  EXPECT_EQ(first.image, nullptr);
  EXPECT_EQ(first.size, 0u);
  EXPECT_EQ(second.path, b_);
  EXPECT_EQ(second.bootOption, FALSE);
  EXPECT_EQ(Get(2).status, EFI_NOT_FOUND);
  // The list holds its own copies.
  EXPECT_NE(static_cast<const void*>(gImageAuth.Deferred.Entries[0].ImageDevicePath), a_.data());
  EXPECT_TRUE(OnlyDriverStateOutstanding(platform()));
}

TEST_F(DeferredImagesTest, AfterEndOfDxeImagesPassAndQueuedOnesAreMarkedLoaded) {
  ASSERT_EQ(Load(a_), EFI_ACCESS_DENIED);
  ASSERT_EQ(Load(b_), EFI_ACCESS_DENIED);
  ASSERT_EQ(Load(c_), EFI_ACCESS_DENIED);
  EXPECT_FALSE(gImageAuth.ImageLoadedAfterEndOfDxe);
  EndOfDxe();
  EXPECT_EQ(Load(b_), EFI_SUCCESS);
  EXPECT_TRUE(gImageAuth.ImageLoadedAfterEndOfDxe);
  EXPECT_TRUE(gImageAuth.Deferred.Entries[1].Loaded);
  // Index 1 does not compact: the loaded entry is still listed.
  EXPECT_EQ(Get(1).path, b_);
  // Index 0 compacts: b drops out and c moves down, its copy freed.
  EXPECT_EQ(Get(0).path, a_);
  EXPECT_EQ(Get(1).path, c_);
  EXPECT_EQ(Get(2).status, EFI_NOT_FOUND);
  EXPECT_TRUE(OnlyDriverStateOutstanding(platform()));
  // Loading again through the list's own copy (what a consumer of the protocol does) matches
  // by pointer.
  EFI_DEVICE_PATH_PROTOCOL* own = gImageAuth.Deferred.Entries[1].ImageDevicePath;
  EXPECT_EQ(Security2()->FileAuthentication(Security2(), own, image_, sizeof image_, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(gImageAuth.Deferred.Entries[1].Loaded);
  // An image never queued passes and is not added.
  EXPECT_EQ(Load(UsbFile(u"\\new.efi")), EFI_SUCCESS);
  EXPECT_EQ(gImageAuth.Deferred.Count, 2u);
  EXPECT_EQ(Get(0).path, a_);
  EXPECT_EQ(Get(1).status, EFI_NOT_FOUND);
}

TEST_F(DeferredImagesTest, AnImageNeverQueuedStillCountsAsLoadedAfterEndOfDxe) {
  EndOfDxe();
  EXPECT_EQ(Load(a_), EFI_SUCCESS);
  EXPECT_EQ(gImageAuth.Deferred.Count, 0u);
  EXPECT_TRUE(gImageAuth.ImageLoadedAfterEndOfDxe);
}

TEST_F(DeferredImagesTest, GetImageInfoRefusesMissingArguments) {
  ASSERT_EQ(Load(a_), EFI_ACCESS_DENIED);
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* d = Deferred();
  EFI_DEVICE_PATH_PROTOCOL* path;
  void* image;
  UINTN size;
  BOOLEAN bootOption;
  EXPECT_EQ(d->GetImageInfo(nullptr, 0, &path, &image, &size, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, nullptr, &image, &size, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, &path, nullptr, &size, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, &path, &image, nullptr, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, &path, &image, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, ~UINTN{0}, &path, &image, &size, &bootOption), EFI_NOT_FOUND);
}

// Outside paths the driver cannot size: refused, never queued, never matched.
TEST_F(DeferredImagesTest, InvalidPathsAreRefusedWithoutACopy) {
  auto withoutNul = UsbFile(u"\\x.efi");
  withoutNul[withoutNul.size() - 6] = 'y';  // the file name's terminator
  auto longEnd = DevicePathBuilder().PciRoot().Mac({1, 2, 3, 4, 5, 6}).End();
  longEnd.back() = 0;
  longEnd[longEnd.size() - 2] = 8;  // an end node of 8 bytes
  longEnd.insert(longEnd.end(), {0, 0, 0, 0});
  auto shortNode = DevicePathBuilder().PciRoot().End();
  shortNode.insert(shortNode.begin() + 12, {0x03, 0x0B, 0x02, 0x00});  // a 2-byte MAC node
  struct Case {
    const char* name;
    std::vector<uint8_t> path;
  } cases[] = {{"file name without its NUL", withoutNul}, {"end node of 8 bytes", longEnd}, {"node of 2 bytes", shortNode}};
  for (const Case& c : cases) {
    EXPECT_EQ(DevicePathValidSize(AsDevicePath(c.path)), 0u) << c.name;
    EXPECT_EQ(DeferralCheck(AsDevicePath(c.path), FALSE), EFI_ACCESS_DENIED) << c.name;
  }
  EXPECT_EQ(gImageAuth.Deferred.Count, 0u);
  EXPECT_TRUE(OnlyDriverStateOutstanding(platform()));
}

// A queued copy shorter than a later path is not compared byte by byte past its end.
TEST_F(DeferredImagesTest, ComparisonsCheckTheStoredSizeFirst) {
  auto shortPath = DevicePathBuilder().Mac({1, 2, 3, 4, 5, 6}).End();
  auto longPath = DevicePathBuilder().Mac({1, 2, 3, 4, 5, 6}).Ipv4().End();
  ASSERT_EQ(DeferralCheck(AsDevicePath(shortPath), FALSE), EFI_ACCESS_DENIED);
  ASSERT_EQ(DeferralCheck(AsDevicePath(longPath), FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(gImageAuth.Deferred.Count, 2u);  // a longer path that starts like a queued one is another image
  EXPECT_EQ(DeferralCheck(AsDevicePath(shortPath), FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(gImageAuth.Deferred.Count, 2u);
}

TEST_F(DeferredImagesTest, AFailedAllocationLeavesTheImageRefusedButNotQueued) {
  ASSERT_EQ(Load(a_), EFI_ACCESS_DENIED);
  // The two allocations of a queueing: the path copy, then the grown list.
  for (uint64_t n = 1; n <= 2; ++n) {
    platform().Faults().FailAllocationFromNow(n);
    EXPECT_EQ(Load(b_), EFI_ACCESS_DENIED) << n;
    EXPECT_EQ(gImageAuth.Deferred.Count, 1u) << n;
    EXPECT_TRUE(OnlyDriverStateOutstanding(platform())) << n;
    platform().Faults().Clear();
  }
  EXPECT_EQ(Load(b_), EFI_ACCESS_DENIED);
  EXPECT_EQ(gImageAuth.Deferred.Count, 2u);
  EXPECT_EQ(Get(1).path, b_);
}

// ---- The ready-to-lock point.

std::jmp_buf gStopJump;
std::string gStopReason;
void StopByJump(void*, const char* reason) {
  gStopReason = reason;
  std::longjmp(gStopJump, 1);
}

class ReadyToLockTest : public DeferredImagesTest {
 protected:
  void SetUp() override {
    DeferredImagesTest::SetUp();
    machine_ = std::make_unique<sim::Machine>(platform().clock(), platform().trace());
    HwBind(machine_->Table());
    machine_->SetStopHandler(StopByJump, nullptr);
    gStopReason.clear();
  }
  void TearDown() override { HwBind(&gNativeHwAccess); }
  // Installs the ready-to-lock protocol; true when the processor stopped during the install.
  bool InstallReadyToLock() {
    if (setjmp(gStopJump) == 0) {
      lock_.Install();
      return false;
    }
    return true;
  }
  std::unique_ptr<sim::Machine> machine_;
  sim::SmmReadyToLock lock_{platform()};
};

TEST_F(ReadyToLockTest, AnImageThroughAfterEndOfDxeHaltsTheBootAfterTheStatusCode) {
  sim::BoardComponents board(platform());
  platform().InstallProtocol(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, board.CoreProtocols()[1].interface);
  EndOfDxe();
  ASSERT_EQ(Load(a_), EFI_SUCCESS);
  ASSERT_TRUE(InstallReadyToLock());
  EXPECT_NE(gStopReason.find("halted with interrupts masked"), std::string::npos);
  ASSERT_EQ(board.Reports().size(), 1u);
  const sim::StatusCodeReport& r = board.Reports()[0];
  EXPECT_EQ(r.type, 0x90000002u);
  EXPECT_EQ(r.value, 0x03050007u);
  EXPECT_EQ(r.instance, 0u);
  ASSERT_TRUE(r.hasCallerId);
  EXPECT_TRUE(CompareGuid(&r.callerId, &IMAGE_AUTH_CALLER_ID));
  EXPECT_FALSE(r.hasData);
}

TEST_F(ReadyToLockTest, TheHaltComesWithoutAStatusCodeProtocolToo) {
  EndOfDxe();
  ASSERT_EQ(Load(a_), EFI_SUCCESS);
  EXPECT_TRUE(InstallReadyToLock());
}

TEST_F(ReadyToLockTest, NoImageThroughMeansNoHaltAndTheCheckRunsOnce) {
  sim::BoardComponents board(platform());
  platform().InstallProtocol(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, board.CoreProtocols()[1].interface);
  ASSERT_EQ(Load(a_), EFI_ACCESS_DENIED);  // refused before End of DXE: not through
  const size_t events = platform().OpenEvents();
  EXPECT_FALSE(InstallReadyToLock());
  EXPECT_EQ(platform().OpenEvents(), events - 1);  // the notification closed its event
  // Ready to lock already handled: later loads after End of DXE have no consequence.
  EndOfDxe();
  EXPECT_EQ(Load(a_), EFI_SUCCESS);
  EXPECT_TRUE(gImageAuth.ImageLoadedAfterEndOfDxe);
  EXPECT_FALSE(InstallReadyToLock());
  EXPECT_TRUE(board.Reports().empty());
  EXPECT_TRUE(gStopReason.empty());
}

// A ready-to-lock point passed before the driver started is judged at the registration's
// first signal: the notification closes itself then.
TEST_F(ImageAuthTest, AReadyToLockPointPassedBeforeStartIsHandledAtRegistration) {
  sim::SmmReadyToLock lock(platform());
  lock.Install();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(gImageAuth.ReadyToLockEvent, nullptr);
  // Verification ready, End of DXE, the volume notification and Ready to Boot stay open.
  EXPECT_EQ(platform().OpenEvents(), 4u);
}

}  // namespace
}  // namespace imageauthtest
