// dxesim: runs the driver images inside an emulated UEFI platform. See Commands.h.
#include <cstdio>

#include "sim/dxesim/Commands.h"

int main(int argc, char** argv) {
  CLI::App app{"dxesim: the driver images on an emulated UEFI platform"};
  app.require_subcommand(1);
#define X(add) sim::add(app);
  DXESIM_COMMANDS
#undef X
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {  // a subcommand's own exit status
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; any other command-line error is a usage error: 2, as the
    // subcommands' own usage errors.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return 0;
}
