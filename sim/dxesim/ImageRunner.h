// Runs driver images the way the firmware core dispatches them, for dxesim's subcommands and for
// tests: one Platform (UEFI environment) with a Machine on its clock and trace; each image is
// loaded relocated, its hardware table bound to the machine, given an image handle with the
// loaded image protocol and a firmware-volume file device path, and entered.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/loader/Loader.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"

namespace sim {

struct ImageRun {
  std::string name;  // the file name without ".efi"
  std::string path;
  std::unique_ptr<LoadedImage> image;  // null when the load was refused
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> devicePath;     // the path given to the image handle
  bool entered = false;
  EFI_STATUS status = EFI_NOT_STARTED;  // the entry point's status
  std::string error;                     // the loader's refusal
  std::string stopped;                   // why the boot stopped inside the entry point, if it did
};

class ImageRunner {
 public:
  explicit ImageRunner(PlatformOptions options = {}, MachineConfig config = {});
  ~ImageRunner();
  ImageRunner(const ImageRunner&) = delete;
  ImageRunner& operator=(const ImageRunner&) = delete;

  Platform& platform() { return *platform_; }
  Machine& machine() { return *machine_; }

  // Loads and enters FILE.efi. The image stays mapped for the runner's lifetime.
  ImageRun& Run(const std::string& path);
  // Loads FILE.efi (relocated, bound, with its handle) without entering it.
  ImageRun& Load(const std::string& path);
  EFI_STATUS Enter(ImageRun& run);
  const std::vector<std::unique_ptr<ImageRun>>& Runs() const { return runs_; }

  // Runs `work`; when a CPU stops for good inside it (a dead loop, a masked HLT) or the system
  // resets, `work` is abandoned at that point and the reason is returned. Whatever `work` was
  // in the middle of stays as it was: the boot cannot continue after a stop.
  std::optional<std::string> Guarded(const std::function<void()>& work);
  bool Stopped() const { return !stopReason_.empty(); }
  const std::string& StopReason() const { return stopReason_; }

  // The device path the board gives a driver file: Fv(board DXE volume)/FvFile(file GUID).
  static std::vector<uint8_t> FirmwareFilePath(const std::string& name);

 private:
  static void OnStop(void* context, const char* reason);
  // Declared first so that they are destroyed last: the platform may hold pointers into images.
  std::vector<std::unique_ptr<ImageRun>> runs_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Machine> machine_;
  jmp_buf stopJump_;
  bool guarding_ = false;
  char stopBuffer_[200] = {};
  std::string stopReason_;
};

// The folder holding the .efi images: `option` when given, else $DXE_EFI_DIR, else build/efi
// of the build the dxesim binary belongs to (…/build/host/sim/dxesim/dxesim -> …/build/efi).
std::string FindImagesDir(const std::string& option, const char* argv0);

// "EFI_SUCCESS", "EFI_NOT_FOUND", ... or the hexadecimal value.
std::string StatusText(EFI_STATUS status);

}  // namespace sim
