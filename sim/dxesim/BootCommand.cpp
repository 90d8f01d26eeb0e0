// `dxesim boot [--images DIR] [--report FILE] [--nvram FILE] [--out DIR] [--html FILE]`: a whole
// boot of the default board, reported as text on stdout, with --report as JSON and with --html as
// one self-contained HTML page.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "sim/dxesim/Boot.h"
#include "sim/dxesim/Commands.h"
#include "sim/dxesim/ImageRunner.h"

namespace sim {

void AddBootCommand(CLI::App& app) {
  struct Args {
    std::string images, report, nvram, out, html;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand("boot", "simulate a boot of the default board and report it");
  cmd->add_option("--images", args->images, "folder of the .efi images (default: $DXE_EFI_DIR or build/efi)");
  cmd->add_option("--report", args->report, "write the report as JSON to this file");
  cmd->add_option("--nvram", args->nvram, "keep the non-volatile variables in this file between runs");
  cmd->add_option("--out", args->out, "write the produced tables into this folder");
  cmd->add_option("--html", args->html, "write the report as one self-contained HTML page to this file");
  cmd->callback([args] {
    BootOptions options;
    options.imagesDir = FindImagesDir(args->images, nullptr);
    if (!std::filesystem::is_directory(options.imagesDir)) {
      std::cerr << "boot: no images folder '" << options.imagesDir << "' (./x build makes build/efi)\n";
      throw CLI::RuntimeError(2);
    }
    options.nvramFile = args->nvram;
    options.outDir = args->out;
    nlohmann::json report = RunBoot(options);
    std::cout << BootReportText(report);
    if (!args->report.empty()) {
      std::ofstream out(args->report);
      out << report.dump(2) << "\n";
      if (!out) throw CLI::RuntimeError("cannot write " + args->report, 1);
    }
    if (!args->html.empty()) {
      std::ofstream out(args->html);
      out << BootReportHtml(report);
      if (!out) throw CLI::RuntimeError("cannot write " + args->html, 1);
    }
  });
}

}  // namespace sim
