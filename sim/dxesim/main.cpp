// dxesim: runs the driver images inside an emulated UEFI platform. See Commands.h.
#include <cstdio>

#include "sim/dxesim/Commands.h"

int main(int argc, char** argv) {
  CLI::App app{"dxesim: the driver images on an emulated UEFI platform"};
  app.require_subcommand(1);
#define X(add) sim::add(app);
  DXESIM_COMMANDS
#undef X
  CLI11_PARSE(app, argc, argv);
  return 0;
}
