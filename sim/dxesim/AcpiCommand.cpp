// dxesim acpi install FILE... [--oaid HEX] [--uninstall KEY]... --out DIR
//
// Starts the emulated platform with the default board's ACPI identity PCDs, runs
// AcpiTableDriver.efi (the efi build's image, loaded relocated), installs each table file in
// order through EFI_ACPI_TABLE_PROTOCOL, then uninstalls the given keys, and writes both RSDPs,
// both RSDTs, the XSDT and every stored table into DIR with a summary (summary.json and the
// same as text on standard output).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "acpitable/AcpiProtocols.h"
#include "sim/board/acpi/AcpiOutput.h"
#include "sim/board/acpi/BoardAcpi.h"
#include "sim/loader/Loader.h"
#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"

namespace {

namespace fs = std::filesystem;

struct AcpiInstallOptions {
  std::vector<std::string> files;
  std::string oaid;
  std::vector<UINTN> uninstall;
  std::string out;
  std::string images;
};

std::string StatusText(EFI_STATUS s) {
  switch (s) {
    case EFI_SUCCESS: return "Success";
    case EFI_INVALID_PARAMETER: return "Invalid Parameter";
    case EFI_OUT_OF_RESOURCES: return "Out of Resources";
    case EFI_ACCESS_DENIED: return "Access Denied";
    case EFI_NOT_FOUND: return "Not Found";
    case EFI_ABORTED: return "Aborted";
    case EFI_LOAD_ERROR: return "Load Error";
    default: {
      char b[32];
      std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(s));
      return b;
    }
  }
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':' && c != '-') digits += c;
  if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits = digits.substr(2);
  if (digits.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = digits.substr(i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string ImagesDir(const std::string& option) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("DXE_EFI_DIR"); env != nullptr && *env != 0) return env;
  return "build/efi";
}

int RunAcpiInstall(const AcpiInstallOptions& o) {
  std::vector<uint8_t> oaid;
  if (!o.oaid.empty() && !ParseHex(o.oaid, &oaid)) {
    std::cerr << "acpi install: --oaid wants hexadecimal bytes\n";
    return 2;
  }
  std::vector<std::vector<uint8_t>> tables;
  for (const std::string& f : o.files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::cerr << "acpi install: cannot read " << f << "\n";
      return 2;
    }
    tables.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  sim::Platform platform;
  sim::Machine machine(platform.clock(), platform.trace());
  sim::SetBoardAcpiPcds(platform);
  if (!o.oaid.empty()) sim::SetOemIdentityVariable(platform, oaid);

  const std::string imagePath = (fs::path(ImagesDir(o.images)) / "AcpiTableDriver.efi").string();
  sim::LoadResult loaded = sim::LoadImageFile(imagePath);
  if (!loaded.image) {
    std::cerr << "acpi install: " << loaded.error << "\n";
    return 1;
  }
  sim::LoadedImage& image = *loaded.image;
  image.BindHardware(machine.Table());
  EFI_HANDLE handle = platform.CreateImageHandle(image.Base(), image.Size(), nullptr);
  const EFI_STATUS entry = image.CallEntry(handle, platform.SystemTable());
  std::cout << "AcpiTableDriver.efi entry: " << StatusText(entry) << "\n";
  auto* protocol = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(platform.FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
  if (EFI_ERROR(entry) || protocol == nullptr) {
    std::cerr << "acpi install: the driver did not produce EFI_ACPI_TABLE_PROTOCOL\n";
    return 1;
  }

  int failures = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    UINTN key = 0;
    const EFI_STATUS s = protocol->InstallAcpiTable(protocol, tables[i].data(), tables[i].size(), &key);
    std::cout << "install " << o.files[i] << ": " << StatusText(s) << ", key " << key << "\n";
    failures += EFI_ERROR(s) ? 1 : 0;
  }
  for (UINTN key : o.uninstall) {
    const EFI_STATUS s = protocol->UninstallAcpiTable(protocol, key);
    std::cout << "uninstall key " << key << ": " << StatusText(s) << "\n";
    failures += EFI_ERROR(s) ? 1 : 0;
  }

  const nlohmann::json summary = sim::WriteAcpiOutputs(sim::ReadPublishedAcpi(platform), o.out);
  std::cout << sim::AcpiSummaryText(summary);
  for (const std::string& m : platform.Mistakes()) std::cout << "mistake: " << m << "\n";
  return failures == 0 ? 0 : 3;
}

}  // namespace

void AddAcpiCommand(CLI::App& app) {
  CLI::App* acpi = app.add_subcommand("acpi", "ACPI table driver: install tables and write what it publishes");
  acpi->require_subcommand(1);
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
    if (rc != 0) throw CLI::RuntimeError(rc);
  });
}
