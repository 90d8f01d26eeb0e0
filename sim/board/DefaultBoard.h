// The embedded default board that `dxesim boot` runs: a client board with a PCH, processor root
// ports, a Thunderbolt-style switch behind a hot-plug root port, a second root bridge, a BSP and
// three APs, and the firmware components around the four drivers. Other components add what
// their drivers need (PCD values, HOBs, ACPI tables) here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/machine/Machine.h"
#include "support/uefi/StatusCode.h"
#include "support/uefi/UefiBase.h"

namespace sim {

MachineConfig DefaultMachineConfig();

// Devices, PCI topology (bus numbers as the earlier boot phases assigned them), CMOS and
// chipset register contents.
void BuildDefaultMachine(Machine& machine);

class Platform;
class ImageLoadBoard;
class BoardInitComponents;
class HealthComponents;

// What the earlier boot phases leave the drivers on this board: the MMIO windows in the GCD
// memory space map and the firmware-volume HOBs of the flash (the DXE volume holding the
// drivers among them).
void ConfigureDefaultPlatform(Platform& platform);

// A protocol another firmware component of the board installs during the boot. interface may
// be null (a signal protocol). When the board has no model of the component yet, absentReason
// says so and the boot reports the step as skipped.
struct BoardProtocol {
  std::string name;
  EFI_GUID guid;
  void* interface;
  std::string absentReason;
};

// The board's status-code router: the status code runtime protocol (ReportStatusCode) and the
// report-status-code handler protocol (Register/Unregister of listeners). Each report is traced
// as kind "status" and passed to every registered listener at the listener's TPL.
inline constexpr UINT32 EXIT_BOOT_SERVICES_PROGRESS_CODE = EFI_SW_BS_PC_EXIT_BOOT_SERVICES;

// One ReportStatusCode the router received, as the reporter made it.
struct StatusCodeReport {
  UINT32 type;
  UINT32 value;
  UINT32 instance;
  bool hasCallerId;
  EFI_GUID callerId;
  bool hasData;
};

class SmbiosComponents;
class SecureBootComponents;

// The board's other firmware components, with the storage of their protocol interfaces. One
// set is live at a time (the router's members carry no instance pointer).
class BoardComponents {
 public:
  explicit BoardComponents(Platform& platform);
  ~BoardComponents();
  BoardComponents(const BoardComponents&) = delete;
  BoardComponents& operator=(const BoardComponents&) = delete;

  // Installed by the boot in this order, before PCI enumeration.
  const std::vector<BoardProtocol>& EarlyProtocols() const { return early_; }
  // ConsoleReadySignalProtocol, installed once the consoles are up.
  const BoardProtocol& ConsoleReady() const { return consoleReady_; }
  // Installed before any driver is dispatched: the status-code router.
  const std::vector<BoardProtocol>& CoreProtocols() const { return core_; }

  // The components BoardInitDriver consumes (BoardInitBoard.h), among the core protocols.
  BoardInitComponents& BoardInit() { return *boardInit_; }

  // Reports a status code as a firmware component would (through the router).
  EFI_STATUS ReportStatusCode(UINT32 type, UINT32 value, UINT32 instance = 0, const EFI_GUID* callerId = nullptr,
                              const void* data = nullptr);
  size_t Listeners() const;
  // Every status code reported through the router, in order.
  const std::vector<StatusCodeReport>& Reports() const;
  // The volumes, devices and image loads of the image-authorisation side (ImageLoadBoard.h).
  ImageLoadBoard& ImageLoad();
  EFI_STATUS Register(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl);
  EFI_STATUS Unregister(EFI_RSC_HANDLER_CALLBACK callback);

  // The SMBIOS protocol, the network boot driver and the graphics version producer
  // (SmbiosBoard.h), among the core and early protocols.
  SmbiosComponents& Smbios() { return *smbios_; }
  // The signature verification and image measurement services (SecureBootBoard.h).
  SecureBootComponents& SecureBoot() { return *secureBoot_; }

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<BoardInitComponents> boardInit_;
  std::unique_ptr<HealthComponents> health_;  // HealthBoard.h
  std::vector<BoardProtocol> core_;
  std::vector<BoardProtocol> early_;
  BoardProtocol consoleReady_;
  std::unique_ptr<SmbiosComponents> smbios_;
  std::unique_ptr<SecureBootComponents> secureBoot_;
};

// Public UEFI/PI GUIDs the boot uses, and the board's own.
namespace board_guid {
inline constexpr EFI_GUID CONSOLE_READY_SIGNAL = {0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};
inline constexpr EFI_GUID PXE_BASE_CODE = {0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID GOP_VERSION = {0x651B7EBD, 0xCE13, 0x41D0, {0x82, 0xE5, 0xA0, 0x63, 0xAB, 0xBE, 0x9B, 0xB6}};
inline constexpr EFI_GUID VERIFICATION_READY = {0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0x2F, 0xD0, 0xAB, 0x8E}};
inline constexpr EFI_GUID FIRMWARE_VOLUME2 = {0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
inline constexpr EFI_GUID PCI_ENUMERATION_COMPLETE = {0x30CFE3E7, 0x3DE1, 0x4586, {0xBE, 0x20, 0xDE, 0xAB, 0xA1, 0xB3, 0xB7, 0x93}};
inline constexpr EFI_GUID DXE_SMM_READY_TO_LOCK = {0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
inline constexpr EFI_GUID SECURITY_ARCH = {0xA46423E3, 0x4617, 0x49F1, {0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39}};
inline constexpr EFI_GUID SECURITY2_ARCH = {0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}};
inline constexpr EFI_GUID PCI_HOT_PLUG_INIT = {0xAA0E8BC1, 0xDABC, 0x46B0, {0xA8, 0x44, 0x37, 0xB8, 0x16, 0x9B, 0x2B, 0xEA}};
inline constexpr EFI_GUID STATUS_CODE_RUNTIME = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
inline constexpr EFI_GUID RSC_HANDLER = EFI_RSC_HANDLER_PROTOCOL_GUID;
inline constexpr EFI_GUID PHAT_REFRESH_GROUP = {0x9D9F8319, 0x31B9, 0x1328, {0xDB, 0x8F, 0x69, 0x8D, 0xB2, 0x15, 0xC6, 0x7C}};
// The board's firmware volume holding the four drivers (the board's own name for it).
inline constexpr EFI_GUID BOARD_DXE_FV = {0x5C60F367, 0xA505, 0x419A, {0x85, 0x9E, 0x2A, 0x4F, 0xF6, 0xCA, 0x6F, 0xE5}};
}  // namespace board_guid

}  // namespace sim
