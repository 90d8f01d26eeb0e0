// The default board's side of BoardInitDriver: the power-management controller's mailbox and
// registers, the graphics aperture's size register, the discrete host router's mailbox, the
// PCI Express window length PCD and ApertureConfigHob, and the firmware components the driver
// consumes (platform NVS area, S3 save state, CPU architecture, TCG2). Named scenarios switch
// the board settings a boot may vary (dxesim boot --scenario).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/BoardGuids.h"
#include "sim/board/DefaultBoard.h"
#include "sim/machine/HostRouter.h"
#include "sim/services/CpuArch.h"
#include "sim/services/PlatformNvsArea.h"
#include "sim/services/S3SaveState.h"
#include "sim/services/Tcg2.h"

namespace sim {

class Machine;
class Platform;
class PmcMailbox;

// The GUIDs, PCD tokens and setup bytes the driver reads are its own (board/BoardGuids.h).

// The controller registers the driver snapshots read as this value on the default board.
constexpr uint32_t DefaultPmcRegister(uint32_t offset) { return 0x5A000000u | offset; }

// Machine side: the PMC mailbox (returned; also attached to the PMC register file) with the
// snapshot's registers, and the graphics aperture size code (256 MiB).
std::shared_ptr<PmcMailbox> BuildBoardInitMachine(Machine& machine);
// Platform side: the window length PCD (256 MiB) and ApertureConfigHob (byte 0 = 0).
void ConfigureBoardInitPlatform(Platform& platform);

// The firmware components of the board that the driver consumes, installed before any driver.
class BoardInitComponents {
 public:
  explicit BoardInitComponents(Platform& platform);
  std::vector<BoardProtocol> CoreProtocols();

  PlatformNvsAreaModel nvs;
  S3SaveStateModel s3;
  CpuArchModel cpu;
  Tcg2Model tcg2;
};

// The board settings a scenario varies.
struct BoardSettings {
  bool invalidDimmPopulation = false;  // PCD 502: the DIMM prompt is armed
  bool debugMessages = true;           // the CMOS debug switch
  bool dmaProtectionOff = false;       // SaSetup byte 125 = 0
  // The host router's answer behind chipset root port 1: ready bit and level (0x0001 = level 0).
  uint32_t hostRouterAnswer = 0x00000001;
};
// Names: "default", "invalid-dimms", "debug-off", "dma-protection-off", "host-router-downgraded".
const std::vector<std::string>& BoardScenarioNames();
// Applies the named scenario on top of *settings. Returns false for an unknown name.
bool ApplyBoardScenario(const std::string& name, BoardSettings* settings);
// Sets the board up with `settings`: PCD 502, the debug switch, SaSetup byte 125 and the host
// router's mailbox (the function behind chipset root port 1, when it is a host router).
void ConfigureBoardSettings(const BoardSettings& settings, Platform& platform, Machine& machine);

}  // namespace sim
