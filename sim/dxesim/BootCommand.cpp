// `dxesim boot [--images DIR] [--report FILE] [--nvram FILE] [--out DIR] [--html FILE]
// [--scenario NAME]... [--keys TEXT] [--load-before-lock] [--loader-delay-ms MS]`: a whole boot of
// the default board, reported as text on stdout, with --report as JSON and with --html as one
// self-contained page.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "sim/board/BoardInitBoard.h"
#include "sim/dxesim/Boot.h"
#include "sim/dxesim/Commands.h"
#include "sim/dxesim/ImageRunner.h"

namespace sim {

void AddBootCommand(CLI::App& app) {
  struct Args {
    std::string images, report, nvram, out, html, keys;
    std::vector<std::string> scenarios;
    double loaderDelayMs = 0;
    bool loadBeforeLock = false;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand("boot", "simulate a boot of the default board and report it");
  cmd->add_option("--images", args->images, "folder of the .efi images (default: $DXE_EFI_DIR or build/efi)");
  cmd->add_option("--report", args->report, "write the report as JSON to this file");
  cmd->add_option("--nvram", args->nvram, "keep the non-volatile variables in this file between runs");
  cmd->add_option("--out", args->out, "write the produced tables into this folder");
  cmd->add_option("--html", args->html, "write the report as one self-contained HTML page to this file");
  cmd->add_flag("--load-before-lock", args->loadBeforeLock,
                "load the USB stick's boot loader between End of DXE and ready to lock (the boot halts there)");
  cmd->add_option("--scenario", args->scenarios, "board settings, applied in order (may be repeated)")
      ->check(CLI::IsMember(BoardScenarioNames()));
  cmd->add_option("--keys", args->keys, "what the operator types at the console, in order");
  cmd->add_option("--loader-delay-ms", args->loaderDelayMs,
                  "start the OS loader this many (virtual) milliseconds later: a slow boot")
      ->check(CLI::Range(0.0, 3.6e6));
  cmd->callback([args] {
    BootOptions options;
    options.imagesDir = FindImagesDir(args->images, nullptr);
    if (!std::filesystem::is_directory(options.imagesDir)) {
      std::cerr << "boot: no images folder '" << options.imagesDir << "' (./x build makes build/efi)\n";
      throw CLI::RuntimeError(2);
    }
    options.nvramFile = args->nvram;
    options.outDir = args->out;
    options.loadBeforeLock = args->loadBeforeLock;
    options.scenarios = args->scenarios;
    options.keys = args->keys;
    options.osLoaderDelayNs = static_cast<uint64_t>(args->loaderDelayMs * 1e6);
    // The variable file and the --out folder are outside data: a malformed file or a folder that
    // cannot be made ends the command with its reason, not with an uncaught exception.
    nlohmann::json report;
    try {
      report = RunBoot(options);
    } catch (const std::exception& e) {
      std::cerr << "boot: " << e.what() << "\n";
      throw CLI::RuntimeError(1);
    }
    std::cout << BootReportText(report);
    // CLI11 prints nothing for a RuntimeError: the reason goes to stderr here.
    auto save = [](const std::string& path, const std::string& text) {
      std::ofstream out(path);
      out << text;
      if (!out) {
        std::cerr << "boot: cannot write " << path << "\n";
        throw CLI::RuntimeError(1);
      }
    };
    if (!args->report.empty()) save(args->report, report.dump(2) + "\n");
    if (!args->html.empty()) save(args->html, BootReportHtml(report));
  });
}

}  // namespace sim
