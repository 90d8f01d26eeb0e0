// What the board driver's host tests share: one platform and one machine on its clock, bound to
// the driver's frame and hardware table, with the devices and firmware components the driver
// talks to (the trace hub with its channel decoder, the debug switch, the PMC mailbox, a host
// bridge, the board's protocol models). Each test adds what its case needs and enters the driver.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "board/BoardInit.h"
#include "sim/board/BoardInitBoard.h"
#include "sim/machine/DebugSwitch.h"
#include "sim/machine/HostRouter.h"
#include "sim/machine/Machine.h"
#include "sim/machine/PmcMailbox.h"
#include "sim/machine/TraceHub.h"
#include "sim/platform/Platform.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"

namespace boardtest {

inline constexpr const EFI_GUID& HOST_ROUTER_INFO_HOB = HOST_ROUTER_INFO_HOB_GUID;
inline constexpr const EFI_GUID& CONSOLE_READY = CONSOLE_READY_SIGNAL_PROTOCOL_GUID;
inline constexpr const EFI_GUID& PCI_ENUMERATION_COMPLETE = EFI_PCI_ENUMERATION_COMPLETE_GUID;

class Rig {
 public:
  explicit Rig(sim::PlatformOptions options = {}) : platform(std::move(options)), machine(platform.clock(), platform.trace()) {
    FrameInit(platform.SystemTable());
    HwBind(machine.Table());
    machine.TraceHub().Set32(0x0, 0x8086A76F);
    machine.TraceHub().Set(0xE8, 1, 0x05);
    channels = std::make_shared<sim::TraceHubChannels>(platform.trace(), 0xFE1E0000 - sim::Machine::TRACE_HUB_BASE);
    machine.TraceHub().AddBehaviour(channels);
    sim::SetDebugSwitch(machine, sim::DEBUG_SWITCH_ON);
    pmc = sim::BuildBoardInitMachine(machine);
    machine.Pcie(0).Add(0, 0, sim::MakeEndpoint("host bridge", 0x8086, 0x4660, 0x060000));
    sim::ConfigureBoardInitPlatform(platform);
    components.emplace(platform);
  }

  // Installs the board's protocol models (all by default) as the core would before dispatch.
  void InstallComponents(bool nvs = true, bool s3 = true, bool cpu = true, bool tcg2 = true) {
    if (nvs) platform.InstallProtocol(PLATFORM_NVS_AREA_PROTOCOL_GUID, components->nvs.Protocol());
    if (s3) platform.InstallProtocol(EFI_S3_SAVE_STATE_PROTOCOL_GUID, components->s3.Protocol());
    if (cpu) platform.InstallProtocol(EFI_CPU_ARCH_PROTOCOL_GUID, components->cpu.Protocol());
    if (tcg2) platform.InstallProtocol(EFI_TCG2_PROTOCOL_GUID, components->tcg2.Protocol());
  }
  EFI_STATUS Enter() { return BoardInitDriverEntry(platform.CoreImageHandle(), platform.SystemTable()); }

  std::vector<std::string> Messages() { return platform.trace().Of("message"); }
  std::vector<uint32_t> PostCodes() {
    std::vector<uint32_t> codes;
    for (const auto& w : machine.PostCodes().Log()) codes.push_back(w.value);
    return codes;
  }

  sim::Platform platform;
  sim::Machine machine;
  std::shared_ptr<sim::TraceHubChannels> channels;
  std::shared_ptr<sim::PmcMailbox> pmc;
  std::optional<sim::BoardInitComponents> components;
};

// HostRouterInfoHob data: two 32-byte records from offset 8, each {enable, kind, port number}.
struct RouterRecord {
  UINT8 enable, kind, number;
};
inline std::vector<uint8_t> HostRouterHob(RouterRecord r0, RouterRecord r1 = {}) {
  std::vector<uint8_t> d(8 + 64, 0);
  d[8] = r0.enable, d[9] = r0.kind, d[10] = r0.number;
  d[40] = r1.enable, d[41] = r1.kind, d[42] = r1.number;
  return d;
}

// The chipset's LPC/eSPI bridge (0x7A83: the 28-port variant; 0x5183: 12 ports) with the
// function map of root ports 1-4 (port ID 0x80: functions 0-3 of device 0x1C).
inline void AddChipset(Rig& rig, uint16_t lpcId = 0x7A83) {
  rig.machine.Pcie(0).Add(0x1F, 0, sim::MakeEndpoint("LPC/eSPI bridge", 0x8086, lpcId, 0x060100));
  rig.machine.Sideband().Set32((0x80u << 16) + ((lpcId & 0xFFE0) == 0x7A80 ? 0x3E00 : 0), 0x00003210);
}

// Chipset root port `number` (1-4, at 0:1C.number-1) with a host router behind it; secondary
// bus 0 leaves the port unassigned, as before enumeration.
inline sim::PciFunction& AddChipsetRouter(Rig& rig, unsigned number, const sim::HostRouterConfig& config,
                                          uint8_t secondary = 0) {
  auto& rp = rig.machine.Pcie(0).Add(0x1C, static_cast<uint8_t>(number - 1),
                                     sim::MakeRootPort("PCH root port", 0x8086, 0x7AB8, false, 1));
  rp.SetBusNumbers(0, secondary, secondary);
  rp.AddChild(0, 0, sim::MakeHostRouter("host router", config));
  return rp;
}

// A processor root port at 0:device.function whose link starts as `link` says, with a host
// router behind it.
inline sim::PciFunction& AddProcessorRouter(Rig& rig, uint8_t device, uint8_t function,
                                            const sim::HostRouterConfig& config,
                                            std::shared_ptr<sim::RootPortLink> link) {
  auto& rp = rig.machine.Pcie(0).Add(device, function, sim::MakeProcessorRootPort("SA root port", 0x464D, link));
  rp.AddChild(0, 0, sim::MakeHostRouter("host router", config, link));
  return rp;
}

inline sim::HostRouterConfig RouterAnswering(uint32_t answer) {
  sim::HostRouterConfig c;
  c.answer = answer;
  return c;
}
inline sim::HostRouterConfig SilentRouter() {
  sim::HostRouterConfig c;
  c.answers = false;
  return c;
}

}  // namespace boardtest
