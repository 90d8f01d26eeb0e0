// dxesim's subcommands. Each lives in its own <Name>Command.cpp and registers itself on the
// application; adding one is its file, its line here and its line in DXESIM_COMMANDS.
#pragma once

#include <CLI/CLI.hpp>

namespace sim {

void AddBootCommand(CLI::App& app);
void AddDevpathCommand(CLI::App& app);
void AddAcpiCommand(CLI::App& app);
void AddAmlCommand(CLI::App& app);
void AddMtrrCommand(CLI::App& app);
void AddHotplugCommand(CLI::App& app);
void AddVerifyCommand(CLI::App& app);

// Every registration function, in the order `dxesim --help` lists them.
#define DXESIM_COMMANDS \
  X(AddBootCommand) \
  X(AddDevpathCommand) \
  X(AddAcpiCommand) \
  X(AddAmlCommand) \
  X(AddHotplugCommand) \
  X(AddVerifyCommand) \
  X(AddMtrrCommand)

}  // namespace sim
