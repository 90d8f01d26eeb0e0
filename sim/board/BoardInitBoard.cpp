/*
 * Models the parts of the default board that its initialisation driver talks to, and lets named
 * scenarios vary them. Register contents go into the machine, a PCD and a HOB into the platform,
 * and the protocols come from component models held in one object. A scenario name only edits a
 * BoardSettings value; ConfigureBoardSettings then carries that value into the platform and an
 * already built machine.
 */
#include "sim/board/BoardInitBoard.h"

#include "sim/machine/DebugSwitch.h"
#include "sim/machine/Machine.h"
#include "sim/machine/PmcMailbox.h"
#include "sim/platform/Platform.h"

namespace sim {

namespace {
constexpr uint8_t GFX_APERTURE_CODE_256_MIB = 1;
constexpr uint32_t PCIE_WINDOW_LENGTH = 256u << 20;
}  // namespace

std::shared_ptr<PmcMailbox> BuildBoardInitMachine(Machine& m) {
  auto mailbox = std::make_shared<PmcMailbox>();
  // Groups are 0x30 bytes apart but fill only their first 0x18 bytes. The last register, group 7
  // and i 5, is at 0x1000 + 0x150 + 0x14 = 0x1164 and reads 0x5A001164.
  for (uint32_t group = 0; group < 8; ++group)
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t offset = 0x1000 + group * 0x30 + i * 4;
      mailbox->SetRegister(offset, DefaultPmcRegister(offset));
    }
  m.Pmc().AddBehaviour(mailbox);
  // The dword written is 0x00010000, which puts the size code in byte 0x62. Without a function at
  // 0:02.0 nothing is written, so the graphics device must be added first.
  if (PciFunction* gfx = m.Pcie(0).Find(0, 2, 0)) gfx->Set(0x60, 4, uint32_t{GFX_APERTURE_CODE_256_MIB} << 16);
  return mailbox;
}

void ConfigureBoardInitPlatform(Platform& p) {
  p.SetPcd(BOARD_PCD_TOKEN_SPACE_GUID, PCD_PCIE_WINDOW_LENGTH, PCIE_WINDOW_LENGTH);
  const uint8_t aperture[8] = {0};
  p.AddGuidHob(APERTURE_CONFIG_HOB_GUID, aperture);
}

BoardInitComponents::BoardInitComponents(Platform& platform) : nvs(platform) {}

std::vector<BoardProtocol> BoardInitComponents::CoreProtocols() {
  return {
      {"EFI_CPU_ARCH_PROTOCOL (CPU driver)", EFI_CPU_ARCH_PROTOCOL_GUID, cpu.Protocol(), ""},
      {"EFI_TCG2_PROTOCOL (TPM 2.0)", EFI_TCG2_PROTOCOL_GUID, tcg2.Protocol(), ""},
      {"EFI_S3_SAVE_STATE_PROTOCOL (boot script)", EFI_S3_SAVE_STATE_PROTOCOL_GUID, s3.Protocol(), ""},
      {"PlatformNvsAreaProtocol (platform ACPI NVS area)", PLATFORM_NVS_AREA_PROTOCOL_GUID, nvs.Protocol(), ""},
  };
}

const std::vector<std::string>& BoardScenarioNames() {
  // Keep this list in step with the names ApplyBoardScenario compares against.
  static const std::vector<std::string> names = {"default", "invalid-dimms", "debug-off", "dma-protection-off",
                                                 "host-router-downgraded"};
  return names;
}

bool ApplyBoardScenario(const std::string& name, BoardSettings* s) {
  // Only "default" resets every field. The others change one field and keep the rest, so applying
  // "debug-off" and then "invalid-dimms" leaves both in force. An unknown name leaves *s
  // untouched.
  if (name == "default") *s = BoardSettings{};
  else if (name == "invalid-dimms") s->invalidDimmPopulation = true;
  else if (name == "debug-off") s->debugMessages = false;
  else if (name == "dma-protection-off") s->dmaProtectionOff = true;
  else if (name == "host-router-downgraded") s->hostRouterAnswer = 0x00000101;  // level 1
  else return false;
  return true;
}

void ConfigureBoardSettings(const BoardSettings& s, Platform& p, Machine& m) {
  p.SetPcd(PCD_INVALID_DIMM_POPULATION, s.invalidDimmPopulation);
  SetDebugSwitch(m, s.debugMessages ? DEBUG_SWITCH_ON : 0);
  {  // SaSetup byte 125: DMA protection on (1) or off (0)
    auto v = p.FindVariable(u"SaSetup", SA_SETUP_VARIABLE_GUID);
    // Read, change one byte, write back: an existing variable keeps its other setup bytes and its
    // attributes.
    std::vector<uint8_t> data = v ? v->data : std::vector<uint8_t>(SA_SETUP_VARIABLE_SIZE, 0);
    uint32_t attributes = v ? v->attributes : EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    if (data.size() <= SA_SETUP_DMA_PROTECTION) data.resize(SA_SETUP_VARIABLE_SIZE, 0);
    data[SA_SETUP_DMA_PROTECTION] = s.dmaProtectionOff ? 0 : 1;
    p.SetVariable(u"SaSetup", SA_SETUP_VARIABLE_GUID, attributes, std::move(data));
  }
  // The router behind chipset root port 1 (0:1C.0) is the first function on its secondary bus
  // (the Thunderbolt-style switch's upstream port on this board).
  if (PciFunction* rp = m.Pcie(0).Find(0, 0x1C, 0)) {
    const uint8_t bus = static_cast<uint8_t>(rp->Get(pci::SECONDARY_BUS, 1));
    // A secondary bus of 0 means no bus is assigned behind the port; searching it would find the
    // host bridge at 0:00.0 instead of a router.
    if (PciFunction* router = bus != 0 ? m.Pcie(0).Find(bus, 0, 0) : nullptr) {
      HostRouterConfig config;
      config.answer = s.hostRouterAnswer;
      AttachHostRouterMailbox(*router, config);
    }
  }
}

}  // namespace sim
