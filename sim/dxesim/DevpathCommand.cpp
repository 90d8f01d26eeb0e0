// `dxesim devpath HEX... [--node] [--display-only] [--shortcuts]`: the text of a device path, or
// of its first node, given as hexadecimal bytes (as a firmware log prints them). The text comes
// from the drivers' own converter (support/devpath, host build), with the emulated platform's
// boot services providing the pool it allocates from.
//
// HEX may be split over several arguments and may contain blanks, ',', ':' or '-' between bytes
// and a leading "0x". A path without an end node ends at the last whole node given.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/dxesim/Commands.h"
#include "sim/platform/Platform.h"
#include "sim/dxesim/HexBytes.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"

namespace sim {
namespace {

struct DevpathArgs {
  std::vector<std::string> hex;
  bool node = false;
  bool displayOnly = false;
  bool shortcuts = false;
};

int RunDevpath(const DevpathArgs& args) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ParseHexBytes(args.hex, &bytes, &error)) {
    std::cerr << "devpath: " << error << "\n";
    return 2;
  }
  auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
  if (args.node) {
    if (bytes.size() < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      std::cerr << "devpath: a node needs its 4-byte header; " << bytes.size() << " bytes given\n";
      return 2;
    }
    if (DevicePathNodeLength(path) > bytes.size()) {
      std::cerr << "devpath: the node's length " << DevicePathNodeLength(path) << " runs past the " << bytes.size()
                << " bytes given\n";
      return 2;
    }
  }

  Platform platform;
  FrameInit(platform.SystemTable());
  CHAR16* text = args.node ? DeviceNodeText(path, args.displayOnly, args.shortcuts)
                           : DevicePathTextBounded(path, bytes.size(), args.displayOnly, args.shortcuts);
  if (text == nullptr && !args.node) {
    std::cerr << "devpath: the conversion ran out of pool memory\n";
    return 1;
  }
  std::u16string wide;
  if (text != nullptr) {
    wide = text;
    PoolFree(text);
  }
  std::cout << Utf8(wide) << "\n";
  return 0;
}

}  // namespace

void AddDevpathCommand(CLI::App& app) {
  auto args = std::make_shared<DevpathArgs>();
  CLI::App* cmd = app.add_subcommand("devpath", "the text of a device path (or of its first node) given in hexadecimal");
  cmd->add_option("HEX", args->hex, "the bytes, e.g. \"02010C00D041030A00000000 01010600001C 7FFF0400\"")
      ->required();
  cmd->add_flag("--node", args->node, "convert the first node only");
  cmd->add_flag("--display-only", args->displayOnly, "the shorter display forms");
  cmd->add_flag("--shortcuts", args->shortcuts, "named forms for known messaging vendor nodes");
  cmd->callback([args] {
    int rc = RunDevpath(*args);
    if (rc != 0) throw CLI::RuntimeError(rc);
  });
}

}  // namespace sim
