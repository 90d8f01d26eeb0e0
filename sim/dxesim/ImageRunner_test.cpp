/*
 * Exercises ImageRunner by running real driver images, and plain lambdas, on an emulated platform
 * and machine. The image tests load a file from the folder named by DXE_EFI_DIR, enter it, then
 * read the effects back through the handle, the trace, the clock and the recorded mistakes. The
 * stop tests need no image: they hand Guarded work that can't finish and check that control
 * returns with a reason. The last two tests cover the static path, status text and folder helpers.
 * Every runner is local to its test, so the process environment is the state that tests share.
 */
#include "sim/dxesim/ImageRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sim/board/DefaultBoard.h"
#include "support/uefi/Guids.h"
#include "support/uefi/LoadedImage.h"

namespace sim {
namespace {

// Gives an empty string when the variable is unset, because building a std::string from a null
// pointer is undefined. Callers assert on the empty result first.
std::string EfiDir() {
  const char* dir = std::getenv("DXE_EFI_DIR");
  return dir ? dir : "";
}

TEST(ImageRunnerTest, EachDriverImageIsEnteredRelocatedOnThePlatform) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  for (const char* name : {"AcpiTableDriver", "BoardInitDriver", "ImageAuthDriver", "HotPlugPolicyDriver"}) {
    // A fresh runner for each driver keeps variables, protocols and recorded mistakes of one from
    // reaching the next.
    ImageRunner runner;
    BuildDefaultMachine(runner.machine());
    ConfigureDefaultPlatform(runner.platform());
    ImageRun& run = runner.Run(EfiDir() + "/" + name + ".efi");
    ASSERT_TRUE(run.image) << run.error;
    // An image mapped at its preferred base would need no relocation, and the test would then
    // prove nothing about it.
    EXPECT_NE(reinterpret_cast<uintptr_t>(run.image->Base()), run.image->PreferredBase()) << name;
    EXPECT_TRUE(run.entered) << name;
    EXPECT_TRUE(run.stopped.empty()) << name << ": " << run.stopped;
    // The frame hands back the driver's status; on the default board every driver starts.
    EXPECT_EQ(run.status, EFI_SUCCESS) << name << ": " << StatusText(run.status);
    // The handle the image was given carries the loaded image protocol for this very mapping.
    void* li = nullptr;
    ASSERT_EQ(runner.platform().BootServices()->HandleProtocol(run.handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li),
              EFI_SUCCESS);
    EXPECT_EQ(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(li)->ImageBase, run.image->Base()) << name;
    // HardwareBinding points at the slot inside the image, so the dereference compares the table
    // address stored there with this runner's machine.
    EXPECT_EQ(*run.image->HardwareBinding(), runner.machine().Table()) << name;
    // The streamed message is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(runner.platform().Mistakes().empty()) << name << ": " << runner.platform().Mistakes().front();
  }
}

TEST(ImageRunnerTest, CallbackImageRunsAgainstThePlatformAndMachine) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  ImageRunner runner;
  ImageRun& run = runner.Run(EfiDir() + "/CallbackTestImage.efi");
  ASSERT_TRUE(run.image) << run.error;
  EXPECT_EQ(run.status, EFI_SUCCESS) << StatusText(run.status);
  EXPECT_EQ(runner.platform().trace().Of("post"), (std::vector<std::string>{"0xCA11", "0x27"}));
  // At least 1 ms must have passed on the platform's clock, which is emulated time and not the
  // host's.
  EXPECT_GE(runner.platform().clock().Nanoseconds(), 1'000'000u);
}

TEST(ImageRunnerTest, RefusedImagesAreReportedAndStopsAreContained) {
  ImageRunner runner;
  ImageRun& missing = runner.Run("/nonexistent/Nothing.efi");
  EXPECT_FALSE(missing.image);
  EXPECT_FALSE(missing.entered);
  EXPECT_NE(missing.error.find("cannot open"), std::string::npos);
  // A CPU spinning forever inside guarded work ends that work, not the process.
  const HW_ACCESS_TABLE* hw = runner.machine().Table();
  bool after = false;
  auto stop = runner.Guarded([&] {
    for (;;) hw->Pause();
    after = true;
  });
  ASSERT_TRUE(stop.has_value());
  EXPECT_NE(stop->find("dead loop"), std::string::npos);
  EXPECT_FALSE(after);
  EXPECT_TRUE(runner.Stopped());
  // Once stopped, nothing more runs.
  bool ran = false;
  // The first stop is permanent: Guarded returns a reason again without calling the new work.
  EXPECT_TRUE(runner.Guarded([&] { ran = true; }).has_value());
  EXPECT_FALSE(ran);
}

// A driver waiting for a key no operator will type ends the boot there, as on the machine.
TEST(ImageRunnerTest, AnEndlessWaitEndsTheGuardedWork) {
  ImageRunner runner;
  EFI_SYSTEM_TABLE* st = runner.platform().SystemTable();
  bool after = false;
  auto stop = runner.Guarded([&] {
    UINTN index;
    st->BootServices->WaitForEvent(1, &st->ConIn->WaitForKey, &index);
    after = true;
  });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(*stop, "WaitForEvent: no event can become signalled");
  EXPECT_FALSE(after);
}

TEST(ImageRunnerTest, FirmwareFilePathsAreStableAndWellFormed) {
  auto a = ImageRunner::FirmwareFilePath("BoardInitDriver");
  EXPECT_EQ(a, ImageRunner::FirmwareFilePath("BoardInitDriver"));
  EXPECT_NE(a, ImageRunner::FirmwareFilePath("ImageAuthDriver"));
  // Two nodes of 20 bytes, each a 4-byte header and a 16-byte GUID, then a 4-byte end node. The
  // second node therefore starts at 20, with its subtype at 21, and the end node starts at 40.
  ASSERT_EQ(a.size(), 20u + 20u + 4u);
  EXPECT_EQ(a[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(a[1], MEDIA_PIWG_FW_VOL_DP);
  EXPECT_EQ(a[21], MEDIA_PIWG_FW_FILE_DP);
  EXPECT_EQ(a[40], END_DEVICE_PATH_TYPE);
  EXPECT_EQ(StatusText(EFI_NOT_FOUND), "EFI_NOT_FOUND");
  EXPECT_EQ(StatusText(EFI_WARN_STALE_DATA), "EFI_WARN_STALE_DATA");
  // 29 is 0x1D, and the error bit is the top one of 64. StatusText has no name for this value and
  // falls back to hexadecimal.
  EXPECT_EQ(StatusText(EfiErrorCode(29)), "0x800000000000001D");
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

TEST(ImageRunnerTest, ImagesFolderComesFromTheOptionThenTheEnvironmentThenTheBuild) {
  const char* saved = std::getenv("DXE_EFI_DIR");
  // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards `saved`
  // serves only as a null test.
  std::string keep = saved ? saved : "";
  setenv("DXE_EFI_DIR", "/from/env", 1);
  EXPECT_EQ(FindImagesDir("/from/option", nullptr), "/from/option");
  EXPECT_EQ(FindImagesDir("", nullptr), "/from/env");
  unsetenv("DXE_EFI_DIR");
  // The binary of a build at B/host/sim/dxesim/dxesim finds B/efi: four levels up from this
  // test binary (B/host/sim/dxesim/dxesim_test) likewise.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  // The first parent_path drops the file name, leaving B/host/sim/dxesim; the other three climb to
  // B.
  std::filesystem::path expect = std::filesystem::path(self).parent_path().parent_path().parent_path().parent_path() / "efi";
  EXPECT_EQ(FindImagesDir("", nullptr), expect.string());
  // Puts the caller's value back for tests that run later in this process. If there was none, the
  // unsetenv above already restored that state.
  if (saved) setenv("DXE_EFI_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace sim
