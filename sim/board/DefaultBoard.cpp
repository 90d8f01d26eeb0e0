#include "sim/board/DefaultBoard.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "sim/board/MemoryTypesBoard.h"
#include "sim/machine/TraceHub.h"
#include "sim/platform/Platform.h"

namespace sim {

namespace {

constexpr uint16_t INTEL = 0x8086;

// The graphics version protocol of the board's GOP driver: the drivers call only its second
// member, (protocol, ASCII language, out UTF-16 version text) -> status.
struct GopVersionInterface {
  EFI_STATUS(EFIAPI* First)(void* This);
  EFI_STATUS(EFIAPI* GetVersion)(void* This, const CHAR8* Language, CHAR16** Version);
};
constexpr char16_t kGopVersion[] = u"21.0.1071";
EFI_STATUS EFIAPI GopFirst(void*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GopGetVersion(void*, const CHAR8*, CHAR16** version) {
  if (!version) return EFI_INVALID_PARAMETER;
  *version = const_cast<CHAR16*>(kGopVersion);
  return EFI_SUCCESS;
}

BoardComponents* gLiveComponents = nullptr;

EFI_STATUS EFIAPI RscRegister(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl);
EFI_STATUS EFIAPI RscUnregister(EFI_RSC_HANDLER_CALLBACK callback);
EFI_STATUS EFIAPI RuntimeReportStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                                          const void* data);

}  // namespace

struct BoardComponents::Storage {
  explicit Storage(Platform& p) : platform(p) {}
  Platform& platform;
  GopVersionInterface gop{GopFirst, GopGetVersion};
  EFI_RSC_HANDLER_PROTOCOL rsc{RscRegister, RscUnregister};
  EFI_STATUS_CODE_RUNTIME_PROTOCOL statusCode{RuntimeReportStatusCode};
  struct Listener {
    EFI_RSC_HANDLER_CALLBACK callback;
    EFI_TPL tpl;
  };
  std::vector<Listener> listeners;
};

namespace {

EFI_STATUS EFIAPI RscRegister(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) {
  if (!gLiveComponents || !callback) return EFI_INVALID_PARAMETER;
  return gLiveComponents->Register(callback, tpl);
}
EFI_STATUS EFIAPI RscUnregister(EFI_RSC_HANDLER_CALLBACK callback) {
  if (!gLiveComponents || !callback) return EFI_INVALID_PARAMETER;
  return gLiveComponents->Unregister(callback);
}
EFI_STATUS EFIAPI RuntimeReportStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                                          const void*) {
  if (!gLiveComponents) return EFI_DEVICE_ERROR;
  return gLiveComponents->ReportStatusCode(type, value, instance, callerId);
}

}  // namespace

EFI_STATUS BoardComponents::Register(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) {
  for (const auto& l : storage_->listeners)
    if (l.callback == callback) return EFI_ALREADY_STARTED;
  storage_->listeners.push_back({callback, tpl});
  return EFI_SUCCESS;
}

EFI_STATUS BoardComponents::Unregister(EFI_RSC_HANDLER_CALLBACK callback) {
  auto& ls = storage_->listeners;
  auto it = std::find_if(ls.begin(), ls.end(), [&](const Storage::Listener& l) { return l.callback == callback; });
  if (it == ls.end()) return EFI_NOT_FOUND;
  ls.erase(it);
  return EFI_SUCCESS;
}

size_t BoardComponents::Listeners() const { return storage_->listeners.size(); }

EFI_STATUS BoardComponents::ReportStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId) {
  char text[96];
  std::snprintf(text, sizeof text, "type 0x%08X value 0x%08X instance %u", type, value, instance);
  std::string line = text;
  if (callerId) line += " caller " + GuidText(*callerId);
  storage_->platform.trace().Add("status", line);
  // Listeners may unregister themselves while being called: walk a copy, and skip any that
  // left the list meanwhile.
  auto listeners = storage_->listeners;
  EFI_BOOT_SERVICES* bs = storage_->platform.BootServices();
  EFI_GUID caller = callerId ? *callerId : EFI_GUID{};
  for (const auto& l : listeners) {
    bool still = false;
    for (const auto& now : storage_->listeners) still |= now.callback == l.callback;
    if (!still) continue;
    // At the listener's level, when that is above the reporter's.
    bool raise = l.tpl > storage_->platform.CurrentTpl();
    EFI_TPL old = raise ? bs->RaiseTPL(l.tpl) : 0;
    l.callback(type, value, instance, callerId ? &caller : nullptr, nullptr);
    if (raise) bs->RestoreTPL(old);
  }
  return EFI_SUCCESS;
}

BoardComponents::BoardComponents(Platform& platform) : storage_(std::make_unique<Storage>(platform)) {
  gLiveComponents = this;
  core_ = {
      {"EFI_RSC_HANDLER_PROTOCOL (status-code router)", board_guid::RSC_HANDLER, &storage_->rsc, ""},
      {"EFI_STATUS_CODE_RUNTIME_PROTOCOL (status-code router)", board_guid::STATUS_CODE_RUNTIME, &storage_->statusCode, ""},
      MpServicesBoardProtocol(),
  };
  early_ = {
      {"firmware volume (FV2) of the board's DXE volume", board_guid::FIRMWARE_VOLUME2, nullptr,
       "the board has no firmware volume model yet"},
      {"VerificationReadyProtocol", board_guid::VERIFICATION_READY, nullptr, ""},
      {"PXE base code (network boot driver)", board_guid::PXE_BASE_CODE, nullptr,
       "the board has no network boot driver model yet"},
      {"GopVersionProtocol", board_guid::GOP_VERSION, &storage_->gop, ""},
  };
  consoleReady_ = {"ConsoleReadySignalProtocol", board_guid::CONSOLE_READY_SIGNAL, nullptr, ""};
}

BoardComponents::~BoardComponents() {
  if (gLiveComponents == this) gLiveComponents = nullptr;
}

MachineConfig DefaultMachineConfig() { return MachineConfig{}; }

void ConfigureDefaultPlatform(Platform& platform) {
  struct Window {
    uint64_t base, length;
  };
  for (Window w : {Window{Machine::PCIE_BASE, PciSegment::WINDOW_SIZE}, Window{Machine::PCIE_BASE_1, PciSegment::WINDOW_SIZE},
                   Window{Machine::SIDEBAND_BASE, Machine::SIDEBAND_SIZE}, Window{Machine::PMC_BASE, Machine::PMC_SIZE},
                   Window{Machine::TRACE_HUB_BASE, Machine::TRACE_HUB_SIZE}})
    platform.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, w.base, w.length, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  // The flash: the recovery/PEI volume and the DXE volume, as the earlier phases report them.
  platform.AddFvHob(0xFFC00000, 0x00400000);
  platform.AddFvHob(0xFF800000, 0x00400000);
  platform.AddFv2Hob(0xFF800000, 0x00400000, board_guid::BOARD_DXE_FV, EFI_GUID{});
}

void BuildDefaultMachine(Machine& m) {
  PciSegment& bus0 = m.Pcie(0);
  bus0.Add(0x00, 0, MakeEndpoint("host bridge", INTEL, 0x4660, 0x060000));
  BuildMemoryTypesMachine(m);  // TOUUD and the MTRRs the earlier phase leaves
  auto gfx = MakeEndpoint("integrated graphics", INTEL, 0x4680, 0x030000);
  gfx->AddBar(0, 16u << 20, pci::BarKind::Memory64);                // GTTMMADR
  gfx->AddBar(2, 256u << 20, pci::BarKind::Memory64Prefetchable);   // GMADR, the graphics aperture
  gfx->Set(pci::BAR0, 4, 0x60000004);
  gfx->Set(pci::BAR0 + 4, 4, 0x6);
  gfx->Set(pci::BAR0 + 8, 4, 0x4000000C);
  gfx->Set(pci::BAR0 + 12, 4, 0);
  bus0.Add(0x02, 0, std::move(gfx));

  // Processor (SA) root port 0:6.0 with an NVMe drive.
  auto& peg = bus0.Add(0x06, 0, MakeRootPort("SA root port 0:6.0", INTEL, 0x464D, false, 8));
  peg.SetBusNumbers(0, 0x01, 0x01);
  peg.AddChild(0, 0, MakeEndpoint("NVMe drive (CPU attached)", 0x144D, 0xA80A, 0x010802));

  bus0.Add(0x14, 0, MakeEndpoint("xHCI", INTEL, 0x7AE0, 0x0C0330));
  bus0.Add(0x16, 0, MakeEndpoint("HECI", INTEL, 0x7AE8, 0x078000));
  bus0.Add(0x17, 0, MakeEndpoint("SATA", INTEL, 0x7AE2, 0x010601));

  // PCH root ports: eight on device 0x1C, four on 0x1D. Root port 1 (0:1C.0) is a hot-plug port
  // with a Thunderbolt-style switch behind it; root port 5 (0:1C.4) has a network controller.
  std::vector<PciFunction*> rp;
  for (uint8_t f = 0; f < 8; ++f)
    rp.push_back(&bus0.Add(0x1C, f, MakeRootPort("PCH root port " + std::to_string(f + 1), INTEL,
                                                static_cast<uint16_t>(0x7AB8 + f), f == 0, static_cast<uint16_t>(f + 1))));
  for (uint8_t f = 0; f < 4; ++f)
    rp.push_back(&bus0.Add(0x1D, f, MakeRootPort("PCH root port " + std::to_string(f + 9), INTEL,
                                                static_cast<uint16_t>(0x7AB0 + f), false, static_cast<uint16_t>(f + 9))));
  rp[0]->SetBusNumbers(0, 0x02, 0x3F);
  auto& usp = rp[0]->AddChild(0, 0, MakeSwitchUpstreamPort("switch upstream port", INTEL, 0x1136));
  usp.SetBusNumbers(0x02, 0x03, 0x3F);
  for (uint8_t d = 0; d < 4; ++d) {
    auto& dsp = usp.AddChild(d, 0, MakeSwitchDownstreamPort("switch downstream port " + std::to_string(d), INTEL, 0x1136,
                                                             d < 2, static_cast<uint16_t>(0x20 + d)));
    // Fifteen buses each, all inside the upstream port's 0x03-0x3F.
    uint8_t sec = static_cast<uint8_t>(0x04 + d * 15);
    dsp.SetBusNumbers(0x03, sec, static_cast<uint8_t>(sec + 14));
  }
  rp[4]->SetBusNumbers(0, 0x40, 0x40);
  rp[4]->AddChild(0, 0, MakeEndpoint("Ethernet controller", INTEL, 0x125C, 0x020000));
  rp[8]->SetBusNumbers(0, 0x41, 0x41);
  rp[8]->AddChild(0, 0, MakeEndpoint("NVMe drive (PCH attached)", 0x144D, 0xA808, 0x010802));

  // LPC/eSPI bridge: device ID 0x7A83 (masked 0x7A80, the 28-root-port chipset variant).
  bus0.Add(0x1F, 0, MakeEndpoint("LPC/eSPI bridge", INTEL, 0x7A83, 0x060100));
  bus0.Add(0x1F, 3, MakeEndpoint("HD audio", INTEL, 0x7AD0, 0x040300));
  bus0.Add(0x1F, 4, MakeEndpoint("SMBus", INTEL, 0x7AA3, 0x0C0500));
  bus0.Add(0x1F, 5, MakeEndpoint("SPI flash controller", INTEL, 0x7AA4, 0x0C8000));

  // Root bridge 1: its own host bridge and one root port with a hot-plug slot.
  PciSegment& bus1 = m.Pcie(1);
  bus1.Add(0x00, 0, MakeEndpoint("root bridge 1 host bridge", INTEL, 0x09A2, 0x060000));
  auto& rb1 = bus1.Add(0x01, 0, MakeRootPort("root bridge 1 root port", INTEL, 0x09A4, true, 0x30));
  rb1.SetBusNumbers(0, 0x01, 0x10);

  // Root-port function maps in the PCH private configuration space: each port ID's register
  // has one 4-bit field per root port of its group, the low 3 bits being the PCI function.
  for (uint64_t portId = 0x80; portId <= 0x86; ++portId) {
    uint32_t map = portId % 2 == 0 ? 0x00003210 : 0x00007654;
    m.Sideband().Set32((portId << 16) + 0x3E00, map);
    m.Sideband().Set32((portId << 16) + 0x0000, map);
  }

  // Trace hub present and enabled; the debug switch in extended CMOS byte 3 on.
  m.TraceHub().Set32(0x0, 0x8086A76F);
  m.TraceHub().Set(0xE8, 1, 0x05);
  // Its software trace channels start at 0xFE1E0000 (channel windows of 64 bytes, master 72
  // channel 14 at 0xFE270380); their messages go to the trace.
  m.TraceHub().AddBehaviour(std::make_shared<TraceHubChannels>(m.GetTrace(), 0xFE1E0000 - Machine::TRACE_HUB_BASE));
  m.GetCmos().Extended(3) = 1;
  // Power-management controller: a few identification registers.
  m.Pmc().Set32(0x0, 0x7A808086);
}

}  // namespace sim
