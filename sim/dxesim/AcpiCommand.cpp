// dxesim acpi install FILE... [--oaid HEX] [--uninstall KEY]... --out DIR
//
// Starts the emulated platform with the default board's ACPI identity PCDs, runs
// AcpiTableDriver.efi (the efi build's image, loaded relocated), installs each table file in
// order through EFI_ACPI_TABLE_PROTOCOL, then uninstalls the given keys, and writes both RSDPs,
// both RSDTs, the XSDT and every stored table into DIR with a summary (summary.json and the
// same as text on standard output).
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "acpitable/AcpiProtocols.h"
#include "sim/dxesim/HexBytes.h"
#include "sim/board/acpi/AcpiOutput.h"
#include "sim/board/acpi/BoardAcpi.h"
#include "sim/dxesim/Commands.h"
#include "sim/dxesim/ImageRunner.h"

namespace {

namespace fs = std::filesystem;
using sim::StatusText;

// Filled by the command-line parser. An empty oaid means the variable is not set at all.
struct AcpiInstallOptions {
  std::vector<std::string> files;
  std::string oaid;
  std::vector<UINTN> uninstall;
  std::string out;
  std::string images;
};

// Returns the process exit code: 2 for unusable arguments or input files, 1 when the driver does
// not load or start, 3 when an install or uninstall failed, 0 otherwise.
int RunAcpiInstall(const AcpiInstallOptions& o) {
  std::vector<uint8_t> oaid;
  std::string error;
  if (!o.oaid.empty() && !sim::ParseHexBytes({o.oaid}, &oaid, &error)) {
    std::cerr << "acpi install: --oaid wants hexadecimal bytes: " << error << "\n";
    return 2;
  }
  // All files are read before the platform starts, so an unreadable one ends the command with
  // nothing installed or written.
  std::vector<std::vector<uint8_t>> tables;
  for (const std::string& f : o.files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::cerr << "acpi install: cannot read " << f << "\n";
      return 2;
    }
    tables.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  sim::ImageRunner runner;
  sim::Platform& platform = runner.platform();
  // The identity has to be in place before the driver image runs, since the driver takes its
  // defaults from these PCDs.
  sim::SetBoardAcpiPcds(platform);
  if (!o.oaid.empty()) sim::SetOemIdentityVariable(platform, oaid);

  const std::string imagePath = (fs::path(sim::FindImagesDir(o.images, nullptr)) / "AcpiTableDriver.efi").string();
  sim::ImageRun& run = runner.Run(imagePath);
  // A missing image means it never got as far as its entry point; an entry point that ran and
  // returned an error is caught below through run.status.
  if (!run.image) {
    std::cerr << "acpi install: " << run.error << "\n";
    return 1;
  }
  std::cout << "AcpiTableDriver.efi entry: " << StatusText(run.status) << "\n";
  auto* protocol = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(platform.FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
  if (EFI_ERROR(run.status) || protocol == nullptr) {
    std::cerr << "acpi install: the driver did not produce EFI_ACPI_TABLE_PROTOCOL\n";
    return 1;
  }

  // A failed call is counted but stops nothing: the remaining tables and keys are still processed
  // and the output is still written, so the files show the state actually reached.
  int failures = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    // Starts from 0 for each file, so a failed install cannot print the previous table's key.
    UINTN key = 0;
    const EFI_STATUS s = protocol->InstallAcpiTable(protocol, tables[i].data(), tables[i].size(), &key);
    std::cout << "install " << o.files[i] << ": " << StatusText(s) << ", key " << key << "\n";
    failures += EFI_ERROR(s) ? 1 : 0;
  }
  // Runs after every install, so a key may name any table from this run. Keys are the driver's
  // own, as printed above, not positions in the file list.
  for (UINTN key : o.uninstall) {
    const EFI_STATUS s = protocol->UninstallAcpiTable(protocol, key);
    std::cout << "uninstall key " << key << ": " << StatusText(s) << "\n";
    failures += EFI_ERROR(s) ? 1 : 0;
  }

  // Reads the platform only now, so uninstalled tables are already gone from the snapshot that is
  // written.
  const nlohmann::json summary = sim::WriteAcpiOutputs(sim::ReadPublishedAcpi(platform), o.out);
  std::cout << sim::AcpiSummaryText(summary);
  // Mistakes the platform recorded are printed for information; they do not change the exit code.
  for (const std::string& m : platform.Mistakes()) std::cout << "mistake: " << m << "\n";
  return failures == 0 ? 0 : 3;
}

}  // namespace

namespace sim {

void AddAcpiCommand(CLI::App& app) {
  CLI::App* acpi = app.add_subcommand("acpi", "ACPI table driver: install tables and write what it publishes");
  acpi->require_subcommand(1);
  // Shared ownership, because the parser writes into these fields and runs the callback after this
  // function has returned. The callback's copy of the pointer keeps them alive until then.
  auto options = std::make_shared<AcpiInstallOptions>();
  CLI::App* install = acpi->add_subcommand("install", "install table files in order, then write the results");
  install->add_option("FILE", options->files, "table files (binary), installed in this order")->required();
  install->add_option("--oaid", options->oaid, "the \"OAID\" variable's bytes, hexadecimal (14 bytes)");
  install->add_option("--uninstall", options->uninstall, "uninstall this key after the installs (repeatable)")
      ->take_all();
  install->add_option("--out", options->out, "folder for the binary structures and summary.json")->required();
  install->add_option("--images", options->images, "folder of the .efi images (default $DXE_EFI_DIR, build/efi)");
  install->callback([options]() {
    const int rc = RunAcpiInstall(*options);
    // A callback has no return value, so a nonzero code travels to the parser's caller as an
    // exception; 0 simply returns.
    if (rc != 0) throw CLI::RuntimeError(rc);
  });
}

}  // namespace sim
