/*
 * Assembles the default board from two sides: ConfigureDefaultPlatform fills in the memory map,
 * HOBs and setup data, while BuildDefaultMachine creates the devices and registers.
 * BoardComponents gathers the firmware protocols into lists by installation stage and keeps their
 * backing objects alive. It also acts as the status-code router: plain C callbacks reach the live
 * instance through a global pointer, and each report is stored, traced and then handed to the
 * registered listeners.
 */
#include "sim/board/DefaultBoard.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "sim/board/BoardMemory.h"
#include "sim/board/ImageLoadBoard.h"
#include "sim/board/SecureBootBoard.h"
#include "sim/board/PcieBoard.h"
#include "sim/board/BoardInitBoard.h"
#include "sim/board/HealthBoard.h"
#include "sim/board/SmbiosBoard.h"
#include "sim/board/MemoryTypesBoard.h"
#include "sim/machine/TraceHub.h"
#include "sim/platform/Platform.h"

namespace sim {

namespace {

constexpr uint16_t INTEL = 0x8086;

// The protocol functions carry no context argument, so they find their instance here. The
// constructor sets it, so with several instances the newest one receives the calls.
BoardComponents* gLiveComponents = nullptr;

// Declared ahead of Storage, whose protocol tables take the addresses of these functions.
EFI_STATUS EFIAPI RscRegister(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl);
EFI_STATUS EFIAPI RscUnregister(EFI_RSC_HANDLER_CALLBACK callback);
EFI_STATUS EFIAPI RuntimeReportStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                                          const void* data);

}  // namespace

// Held through a pointer in BoardComponents. The protocol lists point straight at rsc and
// statusCode, so this object must live as long as those protocols are in use.
struct BoardComponents::Storage {
  explicit Storage(Platform& p) : platform(p) {}
  Platform& platform;
  EFI_RSC_HANDLER_PROTOCOL rsc{RscRegister, RscUnregister};
  EFI_STATUS_CODE_RUNTIME_PROTOCOL statusCode{RuntimeReportStatusCode};
  struct Listener {
    EFI_RSC_HANDLER_CALLBACK callback;
    EFI_TPL tpl;
  };
  // Kept in order of registration, which is also the order of calling.
  std::vector<Listener> listeners;
  PcieBoardData pcie{DefaultPcieBoard()};  // the PCI Express policy protocols
  std::vector<StatusCodeReport> reports;
  std::unique_ptr<ImageLoadBoard> imageLoad;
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
                                          const void* data) {
  // After the board components are destroyed a report returns an error instead of reaching a dead
  // object.
  if (!gLiveComponents) return EFI_DEVICE_ERROR;
  return gLiveComponents->ReportStatusCode(type, value, instance, callerId, data);
}

}  // namespace

EFI_STATUS BoardComponents::Register(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) {
  // The callback alone identifies a listener. Registering it again with another TPL is refused,
  // and the first TPL stays.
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

const std::vector<StatusCodeReport>& BoardComponents::Reports() const { return storage_->reports; }
ImageLoadBoard& BoardComponents::ImageLoad() { return *storage_->imageLoad; }

EFI_STATUS BoardComponents::ReportStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                                             const void* data) {
  // The caller's GUID is copied, so the stored report does not depend on the reporter's memory.
  // The flag before it tells a missing caller from an all-zero GUID. Of the data, only its
  // presence is kept.
  storage_->reports.push_back({type, value, instance, callerId != nullptr, callerId ? *callerId : EFI_GUID{}, data != nullptr});
  char text[96];
  // The longest result is 52 characters, with a ten-digit instance, so the buffer does not
  // truncate it.
  std::snprintf(text, sizeof text, "type 0x%08X value 0x%08X instance %u", type, value, instance);
  std::string line = text;
  if (callerId) line += " caller " + GuidText(*callerId);
  storage_->platform.trace().Add("status", line);
  // Listeners may unregister themselves while being called: walk a copy, and skip any that
  // left the list meanwhile.
  auto listeners = storage_->listeners;
  EFI_BOOT_SERVICES* bs = storage_->platform.BootServices();
  // Listeners get a pointer to this local copy, valid only during the call.
  EFI_GUID caller = callerId ? *callerId : EFI_GUID{};
  for (const auto& l : listeners) {
    bool still = false;
    // Compared with the live list before every call, since an earlier listener may have removed
    // this one. A listener added during the walk is not in the copy and first hears the next
    // report.
    for (const auto& now : storage_->listeners) still |= now.callback == l.callback;
    if (!still) continue;
    // At the listener's level, when that is above the reporter's.
    bool raise = l.tpl > storage_->platform.CurrentTpl();
    // RaiseTPL must not be asked for a lower level, so a listener registered at 8 is called at 16
    // when the reporter runs at 16. The old level is restored only if it was raised.
    EFI_TPL old = raise ? bs->RaiseTPL(l.tpl) : 0;
    l.callback(type, value, instance, callerId ? &caller : nullptr, nullptr);
    if (raise) bs->RestoreTPL(old);
  }
  return EFI_SUCCESS;
}

// smbios_ is created in the initialiser list because early_ below takes interfaces from its
// members.
BoardComponents::BoardComponents(Platform& platform)
    : storage_(std::make_unique<Storage>(platform)), smbios_(std::make_unique<SmbiosComponents>(platform)) {
  gLiveComponents = this;
  storage_->imageLoad = std::make_unique<ImageLoadBoard>(platform);
  // This assignment replaces the whole list, so it has to come before the loops that append the
  // other components' protocols.
  core_ = {
      {"EFI_RSC_HANDLER_PROTOCOL (status-code router)", board_guid::RSC_HANDLER, &storage_->rsc, ""},
      {"EFI_STATUS_CODE_RUNTIME_PROTOCOL (status-code router)", board_guid::STATUS_CODE_RUNTIME, &storage_->statusCode, ""},
      MpServicesBoardProtocol(),
  };
  for (const BoardProtocol& p : storage_->pcie.Protocols()) core_.push_back(p);
  boardInit_ = std::make_unique<BoardInitComponents>(platform);
  for (const BoardProtocol& p : boardInit_->CoreProtocols()) core_.push_back(p);
  health_ = std::make_unique<HealthComponents>(platform);
  // An entry with a null interface is a pure signal: the presence of its GUID is the whole
  // message.
  early_ = {
      {"VerificationReadyProtocol", board_guid::VERIFICATION_READY, nullptr, ""},
      {"PXE base code (network boot driver)", board_guid::PXE_BASE_CODE, smbios_->undi.Pxe(), ""},
      {"GopVersionProtocol", board_guid::GOP_VERSION, smbios_->gop.Protocol(), ""},
  };
  consoleReady_ = {"ConsoleReadySignalProtocol", board_guid::CONSOLE_READY_SIGNAL, nullptr, ""};
  for (const BoardProtocol& p : smbios_->CoreProtocols()) core_.push_back(p);
  secureBoot_ = std::make_unique<SecureBootComponents>(platform);
  for (const BoardProtocol& p : secureBoot_->CoreProtocols()) core_.push_back(p);
}

BoardComponents::~BoardComponents() {
  // An older instance destroyed after a newer one was built must not cut the newer one off.
  if (gLiveComponents == this) gLiveComponents = nullptr;
}

MachineConfig DefaultMachineConfig() { return MachineConfig{}; }

void ConfigureDefaultPlatform(Platform& platform) {
  ConfigureBoardMemorySpace(platform);
  // The flash: the recovery/PEI volume and the DXE volume, as the earlier phases report them.
  platform.AddFvHob(0xFFC00000, 0x00400000);
  // Two adjoining 4 MiB volumes: 0xFF800000 + 0x00400000 = 0xFFC00000, and the upper one ends at 4
  // GiB. The FV2 HOB below describes the DXE volume again, this time with its name.
  platform.AddFvHob(0xFF800000, 0x00400000);
  platform.AddFv2Hob(0xFF800000, 0x00400000, board_guid::BOARD_DXE_FV, EFI_GUID{});
  PcieBoardData(DefaultPcieBoard()).Configure(platform);  // setup variables and PCI Express HOBs
  ConfigureBoardInitPlatform(platform);
  AddSmbiosHobs(platform);
}

void BuildDefaultMachine(Machine& m) {
  // Throws if a processor has too few variable MTRRs or refuses a value.
  SetEarlyPhaseCpuState(m);
  PciSegment& bus0 = m.Pcie(0);
  bus0.Add(0x00, 0, MakeEndpoint("host bridge", INTEL, 0x4660, 0x060000));
  BuildMemoryTypesMachine(m);  // TOUUD
  auto gfx = MakeEndpoint("integrated graphics", INTEL, 0x4680, 0x030000);
  gfx->AddBar(0, 16u << 20, pci::BarKind::Memory64);                // GTTMMADR
  // A 64-bit BAR takes two register slots, so the one after BAR 0 has index 2.
  gfx->AddBar(2, 256u << 20, pci::BarKind::Memory64Prefetchable);   // GMADR, the graphics aperture
  // The low bits 4 mark a 64-bit memory BAR. With 0x6 in the upper half, the base address is
  // 0x660000000.
  gfx->Set(pci::BAR0, 4, 0x60000004);
  gfx->Set(pci::BAR0 + 4, 4, 0x6);
  gfx->Set(pci::BAR0 + 8, 4, 0x4000000C);
  gfx->Set(pci::BAR0 + 12, 4, 0);
  // Ownership passes to the bus here; later code has to look the device up by its address.
  bus0.Add(0x02, 0, std::move(gfx));

  bus0.Add(0x14, 0, MakeEndpoint("xHCI", INTEL, 0x7AE0, 0x0C0330));
  bus0.Add(0x16, 0, MakeEndpoint("HECI", INTEL, 0x7AE8, 0x078000));
  bus0.Add(0x17, 0, MakeEndpoint("SATA", INTEL, 0x7AE2, 0x010601));

  // Root ports, switches and their devices on both root bridges, the LPC/eSPI bridge and the
  // sideband root-port maps (PcieBoard.cpp).
  BuildPcieMachine(m, DefaultPcieBoard());
  bus0.Add(0x1F, 3, MakeEndpoint("HD audio", INTEL, 0x7AD0, 0x040300));
  bus0.Add(0x1F, 4, MakeEndpoint("SMBus", INTEL, 0x7AA3, 0x0C0500));
  bus0.Add(0x1F, 5, MakeEndpoint("SPI flash controller", INTEL, 0x7AA4, 0x0C8000));

  // Trace hub present and enabled; the debug switch in extended CMOS byte 3 on.
  m.TraceHub().Set32(0x0, 0x8086A76F);
  m.TraceHub().Set(0xE8, 1, 0x05);
  // Its software trace channels start at 0xFE1E0000 (channel windows of 64 bytes, master 72
  // channel 14 at 0xFE270380); their messages go to the trace.
  m.TraceHub().AddBehaviour(std::make_shared<TraceHubChannels>(m.GetTrace(), 0xFE1E0000 - Machine::TRACE_HUB_BASE));
  m.GetCmos().Extended(3) = 1;
  // Power-management controller: a few identification registers.
  m.Pmc().Set32(0x0, 0x7A808086);
  // Has to follow the adding of the graphics function, whose register 0x60 it writes. The returned
  // mailbox can be dropped because it is also attached to the PMC.
  BuildBoardInitMachine(m);
  BuildSmbiosMachine(m);
}

}  // namespace sim
