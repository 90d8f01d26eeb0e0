/*
 * Runs EFI driver images one after another against a simulated platform and machine and keeps a
 * record of how each one ended. A run is loaded from its file, gets a device path and an image
 * handle, and then has its entry point called inside Guarded. Stops reported by the machine, hangs
 * and resets all arrive in OnStop, which jumps back into Guarded and so abandons the image's call.
 * The reason is kept, and once Stopped() holds, later guarded work is skipped and the same reason
 * returned.
 */
#include "sim/dxesim/ImageRunner.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sim/board/DefaultBoard.h"

namespace sim {

// The machine is built from the platform's clock and trace, so platform_ has to be initialised
// first. The handlers hold `this`, which ties them to the runner's address.
ImageRunner::ImageRunner(PlatformOptions options, MachineConfig config)
    : platform_(std::make_unique<Platform>(std::move(options))),
      machine_(std::make_unique<Machine>(platform_->clock(), platform_->trace(), config)) {
  machine_->SetStopHandler(OnStop, this);
  platform_->SetHangHandler(OnStop, this);
  platform_->SetResetHandler([this](const ResetRecord& r) {
    // Written straight into stopBuffer_, which OnStop recognises by its address. OnStop also
    // matches the leading "ResetSystem", so the two texts must change together.
    std::snprintf(stopBuffer_, sizeof stopBuffer_, "ResetSystem (type %d, status %s)", static_cast<int>(r.type),
                  StatusText(r.status).c_str());
    OnStop(this, stopBuffer_);
  });
}

ImageRunner::~ImageRunner() = default;

void ImageRunner::OnStop(void* context, const char* reason) {
  auto* self = static_cast<ImageRunner*>(context);
  // The text is copied before the jump, as it may live in a frame about to be dropped. The pointer
  // test avoids formatting the buffer onto itself, which is undefined for snprintf.
  if (reason != self->stopBuffer_) std::snprintf(self->stopBuffer_, sizeof self->stopBuffer_, "%s", reason);
  if (self->guarding_) longjmp(self->stopJump_, 1);
  // Outside a guarded run (a test calling an image directly) nothing can be abandoned. A reset
  // is recorded and its call returns; a processor that never continues ends the process, as
  // returning would only spin on.
  self->stopReason_ = self->stopBuffer_;
  if (std::strncmp(reason, "ResetSystem", 11) != 0) {
    std::fprintf(stderr, "dxesim: %s outside a guarded run\n", reason);
    std::abort();
  }
}

// Gives nullopt when `work` finishes, otherwise the stop reason. Calls must not nest: there is one
// stopJump_ and one flag, and an inner call would overwrite the first and clear the second.
std::optional<std::string> ImageRunner::Guarded(const std::function<void()>& work) {
  if (Stopped()) return stopReason_;
  guarding_ = true;
  // The direct call yields 0 and runs the work; OnStop's longjmp comes back here with 1 and falls
  // through to the stop path below.
  if (setjmp(stopJump_) == 0) {
    // An exception leaving `work` must not leave the jump armed for a frame that is gone.
    try {
      work();
    } catch (...) {
      guarding_ = false;
      throw;
    }
    guarding_ = false;
    return std::nullopt;
  }
  guarding_ = false;
  stopReason_ = stopBuffer_;
  return stopReason_;
}

std::vector<uint8_t> ImageRunner::FirmwareFilePath(const std::string& name) {
  // The board names each driver file with a GUID derived from its name (FNV-1a), so that paths
  // are stable from boot to boot.
  uint64_t h1 = 0xCBF29CE484222325ULL, h2 = 0x84222325CBF29CE4ULL;
  for (unsigned char c : name) {
    h1 = (h1 ^ c) * 0x100000001B3ULL;
    h2 = (h2 ^ c) * 0x100000001B3ULL;
  }
  std::vector<uint8_t> path;
  auto node = [&](uint8_t type, uint8_t subType, const void* body, size_t size) {
    path.push_back(type);
    path.push_back(subType);
    // The length counts the 4-byte header: a 16-byte GUID gives 20. The high length byte is fixed
    // at 0, so a body may hold at most 251 bytes.
    path.push_back(static_cast<uint8_t>(4 + size));
    path.push_back(0);
    path.insert(path.end(), static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + size);
  };
  node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &board_guid::BOARD_DXE_FV, sizeof(EFI_GUID));
  uint8_t file[16];
  std::memcpy(file, &h1, 8);
  std::memcpy(file + 8, &h2, 8);
  file[7] = static_cast<uint8_t>((file[7] & 0x0F) | 0x40);  // a version-4 style GUID
  node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, file, sizeof file);
  node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
  return path;
}

// A refused file still gets an entry in runs_, with `error` set and no image. The returned
// reference survives later loads, because the vector holds pointers and growth moves only those.
ImageRun& ImageRunner::Load(const std::string& path) {
  auto run = std::make_unique<ImageRun>();
  run->path = path;
  run->name = std::filesystem::path(path).stem().string();
  LoadResult loaded = LoadImageFile(path);
  if (!loaded.image) {
    run->error = loaded.error;
    platform_->trace().Add("image", "refused " + loaded.error);
  } else {
    run->image = std::move(loaded.image);
    if (!run->image->BindHardware(machine_->Table()))
      platform_->trace().Add("image", run->name + ": exports no HwAccessBinding; its hardware table is not bound");
    // Stored in the run, not in a local, so the bytes behind the pointer given to
    // CreateImageHandle outlive this call.
    run->devicePath = FirmwareFilePath(run->name);
    run->handle = platform_->CreateImageHandle(run->image->Base(), run->image->Size(),
                                               reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(run->devicePath.data()));
    char text[96];
    std::snprintf(text, sizeof text, " loaded at 0x%llX (%llu bytes)",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(run->image->Base())),
                  static_cast<unsigned long long>(run->image->Size()));
    platform_->trace().Add("image", run->name + text);
  }
  runs_.push_back(std::move(run));
  return *runs_.back();
}

EFI_STATUS ImageRunner::Enter(ImageRun& run) {
  if (!run.image || run.entered) return run.status;
  machine_->Table();  // this runner's machine serves the hardware table
  // Set before the call, so an image that stops or throws is not entered a second time; a repeated
  // Enter returns the recorded status.
  run.entered = true;
  EFI_STATUS status = EFI_ABORTED;
  ImageRun* r = &run;
  auto stop = Guarded([&] { status = r->image->CallEntry(r->handle, platform_->SystemTable()); });
  // Also taken when an earlier image had already stopped the boot: the entry point is then not
  // called, and this run is marked EFI_ABORTED with the earlier reason.
  if (stop) {
    run.stopped = *stop;
    run.status = EFI_ABORTED;
    platform_->trace().Add("image", run.name + " stopped the boot: " + *stop);
  } else {
    run.status = status;
    platform_->trace().Add("image", run.name + " returned " + StatusText(status));
  }
  return run.status;
}

ImageRun& ImageRunner::Run(const std::string& path) {
  ImageRun& run = Load(path);
  Enter(run);
  return run;
}

// The option wins, then a non-empty DXE_EFI_DIR, then a directory worked out from the executable's
// own location. Whether the result exists is not checked.
std::string FindImagesDir(const std::string& option, const char* argv0) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("DXE_EFI_DIR"); env && *env) return env;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec && argv0) self = std::filesystem::absolute(argv0, ec);
  // …/build/host/sim/dxesim/dxesim -> …/build/efi
  return (self.parent_path().parent_path().parent_path().parent_path() / "efi").string();
}

std::string StatusText(EFI_STATUS status) {
  static const char* const kErrors[] = {
      "EFI_SUCCESS",          "EFI_LOAD_ERROR",          "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL",    "EFI_NOT_READY",         "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES",    "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",       "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",          "EFI_TIMEOUT",           "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",  "EFI_ABORTED",             "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA",     nullptr,                    nullptr,                 "EFI_END_OF_FILE",
      "EFI_INVALID_LANGUAGE", "EFI_COMPROMISED_DATA",    "EFI_IP_ADDRESS_CONFLICT", "EFI_HTTP_ERROR"};
  static const char* const kWarnings[] = {nullptr,
                                          "EFI_WARN_UNKNOWN_GLYPH",
                                          "EFI_WARN_DELETE_FAILURE",
                                          "EFI_WARN_WRITE_FAILURE",
                                          "EFI_WARN_BUFFER_TOO_SMALL",
                                          "EFI_WARN_STALE_DATA",
                                          "EFI_WARN_FILE_SYSTEM"};
  // Without the error bit the code is a table index: 0x800000000000000E becomes 14, EFI_NOT_FOUND,
  // while a plain 3 is EFI_WARN_WRITE_FAILURE.
  const uint64_t code = status & ~EFI_ERROR_BIT;
  // Code 0 with the error bit set must not read as EFI_SUCCESS; like gaps and codes past the
  // table, it ends up as hex.
  if (EFI_ERROR(status) && code < std::size(kErrors) && code != 0 && kErrors[code]) return kErrors[code];
  if (status == 0) return kErrors[0];
  if (!EFI_ERROR(status) && code < std::size(kWarnings) && kWarnings[code]) return kWarnings[code];
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(status));
  return text;
}

}  // namespace sim
