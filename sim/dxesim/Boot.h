// `dxesim boot`: a whole simulated boot of the default board. The four driver images are
// dispatched in order, then the boot's events are driven in boot order, and everything that
// happened and was produced is gathered into one report (text and JSON from the same data).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

class ImageRunner;

struct BootOptions {
  std::string imagesDir;   // folder of the .efi images
  std::string nvramFile;   // variable store kept between runs ("" = none)
  std::string outDir;      // produced tables written here ("" = none)
  // Called once the board is built, before any image is dispatched: tests add components here.
  std::function<void(ImageRunner&)> prepare;
};

// The dispatch order of the driver images.
inline constexpr const char* BOOT_IMAGES[] = {"AcpiTableDriver", "BoardInitDriver", "ImageAuthDriver",
                                              "HotPlugPolicyDriver"};

// Runs the boot and returns the report.
nlohmann::json RunBoot(const BootOptions& options);
// The readable form of a report.
std::string BootReportText(const nlohmann::json& report);

}  // namespace sim
