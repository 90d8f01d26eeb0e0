// `dxesim mtrr [--vcnt N] [--width W] [--default TYPE] REQUEST... [--json]`: the board driver's
// MTRR engine on a processor of the machine model with N variable MTRRs (10) and a W-bit
// physical address width (39). It starts from an image with no variable MTRR, the fixed ranges
// all UC and the given default type (UC), applies each REQUEST BASE:LENGTH:TYPE with
// SetRangeTypeInImage in order, and prints each request's status, the resulting variable MTRRs,
// the fixed-range values, the default-type value and the effective memory-type map (the image
// written to the processor, each range's type from EffectiveTypeAt).
//
// Numbers are hexadecimal with 0x or decimal; TYPE is UC WC WT WP WB or 0-6 (2 and 3 reach the
// engine and get its status). Exit status 0 when the requests ran, whatever they returned; 2 for
// a usage error.
#include <CLI/CLI.hpp>

#include <charconv>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "board/mtrr/Mtrr.h"
#include "sim/core/Hex.h"
#include "sim/dxesim/Commands.h"
#include "sim/dxesim/ImageRunner.h"
#include "sim/dxesim/sections/MtrrSection.h"
#include "sim/machine/Machine.h"

namespace sim {
namespace {

using nlohmann::json;

struct MtrrArgs {
  unsigned vcnt = 10;
  unsigned width = 39;
  std::string defaultType = "UC";
  std::vector<std::string> requests;
  bool json = false;
};

struct Request {
  uint64_t base, length;
  uint32_t type;
};

bool ParseNumber(std::string_view text, uint64_t* value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// UC WC WT WP WB (any case) or a number 0-6.
bool ParseType(std::string_view text, uint32_t* type) {
  static const std::pair<const char*, uint32_t> names[] = {
      {"UC", MTRR_UC}, {"WC", MTRR_WC}, {"WT", MTRR_WT}, {"WP", MTRR_WP}, {"WB", MTRR_WB}};
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto [name, value] : names)
    if (upper == name) return *type = value, true;
  uint64_t n = 0;
  if (!ParseNumber(text, &n) || n > 6) return false;
  *type = static_cast<uint32_t>(n);
  return true;
}

bool ParseRequest(const std::string& text, Request* r) {
  size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos || text.find(':', b + 1) != std::string::npos) return false;
  return ParseNumber(std::string_view(text).substr(0, a), &r->base) &&
         ParseNumber(std::string_view(text).substr(a + 1, b - a - 1), &r->length) &&
         ParseType(std::string_view(text).substr(b + 1), &r->type);
}

int RunMtrr(const MtrrArgs& args) {
  std::vector<Request> requests;
  for (const std::string& text : args.requests) {
    Request r{};
    if (!ParseRequest(text, &r)) {
      std::cerr << "mtrr: a request is BASE:LENGTH:TYPE (numbers hexadecimal with 0x or decimal, TYPE UC WC WT WP "
                   "WB or 0-6): "
                << text << "\n";
      return 2;
    }
    requests.push_back(r);
  }
  uint32_t defaultType = 0;
  if (!ParseType(args.defaultType, &defaultType) || defaultType == 2 || defaultType == 3) {
    std::cerr << "mtrr: --default takes UC WC WT WP WB (or 0, 1, 4, 5, 6): " << args.defaultType << "\n";
    return 2;
  }

  MachineConfig config;
  config.cpuCount = 1;
  config.variableMtrrs = args.vcnt;
  config.physicalAddressBits = args.width;
  Clock clock;
  Trace trace(clock);
  Machine machine(clock, trace, config);
  const HW_ACCESS_TABLE* previous = HwAccessBinding;
  HwBind(machine.Table());

  MtrrImage image{};
  image.DefaultType = defaultType;
  json out;
  out["requests"] = json::array();
  for (const Request& r : requests) {
    EFI_STATUS status = SetRangeTypeInImage(&image, r.base, r.length, r.type);
    out["requests"].push_back(
        {{"base", Hex(r.base)}, {"length", Hex(r.length)}, {"type", MtrrTypeName(r.type)}, {"status", StatusText(status)}});
  }
  json registers = MtrrImageJson(image, args.vcnt, args.width);
  out["variable"] = registers["variable"];
  out["fixed"] = registers["fixed"];
  out["default_type_msr"] = registers["default_type_msr"];
  ApplyMtrrImage(&image);
  out["map"] = EffectiveMapJson(machine);
  HwBind(previous);

  if (args.json) {
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  std::cout << "Requests (" << args.vcnt << " variable MTRRs, " << args.width << "-bit addresses, default "
            << MtrrTypeName(defaultType) << ")\n";
  size_t n = 0;
  for (const json& r : out["requests"])
    std::cout << "  " << ++n << ". [" << r["base"].get<std::string>() << " +" << r["length"].get<std::string>() << ") "
              << r["type"].get<std::string>() << ": " << r["status"].get<std::string>() << "\n";
  std::cout << "Registers\n";
  MtrrImageText(registers, std::cout, "  ");
  std::cout << "Effective memory-type map\n";
  EffectiveMapText(out["map"], std::cout, "  ");
  return 0;
}

}  // namespace

void AddMtrrCommand(CLI::App& app) {
  auto args = std::make_shared<MtrrArgs>();
  CLI::App* cmd = app.add_subcommand(
      "mtrr", "the board driver's MTRR calculation: apply BASE:LENGTH:TYPE requests to an empty MTRR image");
  cmd->add_option("--vcnt", args->vcnt, "variable MTRRs of the processor (default 10)")->check(CLI::Range(0, 40));
  cmd->add_option("--width", args->width, "physical address width in bits (default 39)")->check(CLI::Range(32, 52));
  cmd->add_option("--default", args->defaultType, "the image's default type: UC WC WT WP WB or 0-6 (default UC)");
  cmd->add_option("REQUEST", args->requests, "BASE:LENGTH:TYPE, e.g. 0:0x80000000:WB")->required();
  cmd->add_flag("--json", args->json, "print one JSON object");
  cmd->callback([args] {
    int rc = RunMtrr(*args);
    if (rc != 0) throw CLI::RuntimeError(rc);
  });
}

}  // namespace sim
