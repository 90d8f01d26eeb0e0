// The LAN PHY version for the FVI record: read once from the PHY behind the LAN controller at
// 0:31.6 over its MDI interface, then kept in PlatformFviSetupDataVar for every later boot.
#include "board/SmbiosRecords.h"
#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"

namespace {

constexpr UINTN LAN_BUS = 0, LAN_DEVICE = 31, LAN_FUNCTION = 6;
constexpr UINTN LAN_VENDOR_DEVICE = 0x00;
constexpr UINTN LAN_COMMAND = 0x04;
constexpr UINTN LAN_SUB_CLASS = 0x0A;
constexpr UINTN LAN_BASE_CLASS = 0x0B;
constexpr UINTN LAN_BAR = 0x10;
constexpr UINTN LAN_PMCSR = 0xCC;
constexpr UINT8 CLASS_NETWORK = 0x02, SUBCLASS_ETHERNET = 0x00;
constexpr UINT8 COMMAND_MEMORY_ENABLE = 0x02;
constexpr UINT16 PMCSR_POWER_STATE = 0x0003;
// Write-1-to-clear: writing back a saved word with it set would drop a pending wake event.
constexpr UINT16 PMCSR_PME_STATUS = 0x8000;
constexpr UINT32 LAN_BAR_MASK = ~UINT32{0x1FFFF};  // a 128 KiB register block

// Registers of the block, from its base.
constexpr UINT64 LAN_CTRL = 0x00;
constexpr UINT64 LAN_CTRL_EXT = 0x18;
constexpr UINT64 LAN_MDIC = 0x20;
constexpr UINT64 LAN_EXTCNF_CTRL = 0xF00;
constexpr UINT32 CTRL_PHY_POWER_OVERRIDE = 1u << 16;
constexpr UINT32 CTRL_PHY_POWER_VALUE = 1u << 17;
constexpr UINT32 CTRL_EXT_PHY_POWER_CYCLE_DONE = 1u << 2;
constexpr UINT32 CTRL_EXT_FORCE_SMBUS = 1u << 11;
constexpr UINT32 EXTCNF_SOFTWARE_OWNERSHIP = 1u << 5;
constexpr UINT32 MDIC_READY = 1u << 28;
constexpr UINT32 MDIC_DATA = 0xFFFF;

// MDI control words: PHY 1 register 31 (page select), PHY 1 register 16 (two settings) and the
// read of PHY 2 register 3 (the PHY's revision).
constexpr UINT32 MDI_SELECT_PAGE = 0x043F6020;
constexpr UINT32 MDI_ENTER_SETTING = 0x04302580;
constexpr UINT32 MDI_LEAVE_SETTING = 0x04302180;
constexpr UINT32 MDI_READ_REVISION = 0x08430000;

constexpr UINTN MDI_POLLS = 4000;
constexpr UINTN MDI_POLL_US = 50;
constexpr UINTN PHY_SETTLE_US = 4000;
constexpr UINTN POWER_CYCLE_POLLS = 101;
constexpr UINTN REVISION_RETRIES = 100;
constexpr UINTN MS = 1000;

UINT32 Read32(UINT64 base, UINT64 reg) { return Hw().MmioRead32(base + reg); }
void Write32(UINT64 base, UINT64 reg, UINT32 value) { Hw().MmioWrite32(base + reg, value); }
void SetBits(UINT64 base, UINT64 reg, UINT32 bits) { Write32(base, reg, Read32(base, reg) | bits); }
void ClearBits(UINT64 base, UINT64 reg, UINT32 bits) { Write32(base, reg, Read32(base, reg) & ~bits); }

// Polls `bits` of a register up to `polls` times, `us` apart. Returns true when they were seen set.
bool PollSet(UINT64 base, UINT64 reg, UINT32 bits, UINTN polls, UINTN us) {
  for (UINTN i = 0; i < polls; ++i) {
    if ((Read32(base, reg) & bits) == bits) return true;
    MicroSecondDelay(us);
  }
  return false;
}

// One MDI operation. Returns: EFI_SUCCESS (a read's value in *data when given), EFI_TIMEOUT.
EFI_STATUS MdiOperation(UINT64 base, UINT32 control, UINT16* data) {
  Write32(base, LAN_MDIC, control);
  if (!PollSet(base, LAN_MDIC, MDIC_READY, MDI_POLLS, MDI_POLL_US)) return EFI_TIMEOUT;
  if (data != nullptr) *data = static_cast<UINT16>(Read32(base, LAN_MDIC) & MDIC_DATA);
  return EFI_SUCCESS;
}

// The PHY answers only once it is powered: cycle its power through the controller and read the
// revision again until it reads non-zero. Returns the status of the last read.
EFI_STATUS WakePhyAndRead(UINT64 base, UINT16* value) {
  if ((Read32(base, LAN_CTRL) & (CTRL_PHY_POWER_OVERRIDE | CTRL_PHY_POWER_VALUE)) != 0) return EFI_DEVICE_ERROR;
  SetBits(base, LAN_CTRL, CTRL_PHY_POWER_OVERRIDE);
  SetBits(base, LAN_CTRL, CTRL_PHY_POWER_VALUE);
  EFI_STATUS status = EFI_SUCCESS;
  if (PollSet(base, LAN_CTRL_EXT, CTRL_EXT_PHY_POWER_CYCLE_DONE, POWER_CYCLE_POLLS, MS)) {
    status = MdiOperation(base, MDI_READ_REVISION, value);
    for (UINTN i = 0; i < REVISION_RETRIES && !EFI_ERROR(status) && *value == 0; ++i) {
      MicroSecondDelay(MS);
      status = MdiOperation(base, MDI_READ_REVISION, value);
    }
  }
  ClearBits(base, LAN_CTRL, CTRL_PHY_POWER_VALUE);
  ClearBits(base, LAN_CTRL, CTRL_PHY_POWER_OVERRIDE);
  return status;
}

// The MDI sequence under software ownership of the PHY. Returns: EFI_SUCCESS with *version;
// EFI_TIMEOUT (no ownership, or an MDI operation that never completed); EFI_DEVICE_ERROR.
EFI_STATUS MdiReadVersion(UINT64 base, UINT16* version) {
  SetBits(base, LAN_EXTCNF_CTRL, EXTCNF_SOFTWARE_OWNERSHIP);
  if (!PollSet(base, LAN_EXTCNF_CTRL, EXTCNF_SOFTWARE_OWNERSHIP, MDI_POLLS, MDI_POLL_US)) return EFI_TIMEOUT;

  UINT16 value = 0;
  EFI_STATUS status = MdiOperation(base, MDI_SELECT_PAGE, nullptr);
  if (status == EFI_TIMEOUT) {
    // The PHY may still be on its SMBus interface: force it over and try once more.
    SetBits(base, LAN_CTRL_EXT, CTRL_EXT_FORCE_SMBUS);
    status = MdiOperation(base, MDI_SELECT_PAGE, nullptr);
    if (EFI_ERROR(status)) status = EFI_DEVICE_ERROR;
  }
  if (!EFI_ERROR(status)) {
    MicroSecondDelay(PHY_SETTLE_US);
    status = MdiOperation(base, MDI_ENTER_SETTING, nullptr);
  }
  if (!EFI_ERROR(status)) status = MdiOperation(base, MDI_READ_REVISION, &value);
  if (!EFI_ERROR(status) && value == 0) status = WakePhyAndRead(base, &value);
  if (!EFI_ERROR(status)) status = MdiOperation(base, MDI_LEAVE_SETTING, nullptr);

  ClearBits(base, LAN_EXTCNF_CTRL, EXTCNF_SOFTWARE_OWNERSHIP);
  *version = value;
  return status;
}

}  // namespace

EFI_STATUS ReadLanPhyVersion(UINT16* version) {
  *version = 0;
  const UINTN lan = PciConfigAddress(LAN_BUS, LAN_DEVICE, LAN_FUNCTION, 0);
  if (PciConfigRead32(lan + LAN_VENDOR_DEVICE) == 0xFFFFFFFF) return EFI_NOT_FOUND;
  if (PciConfigRead8(lan + LAN_BASE_CLASS) != CLASS_NETWORK || PciConfigRead8(lan + LAN_SUB_CLASS) != SUBCLASS_ETHERNET)
    return EFI_DEVICE_ERROR;

  const UINT16 pmcsr = PciConfigRead16(lan + LAN_PMCSR);
  const UINT16 restored = static_cast<UINT16>(pmcsr & ~PMCSR_PME_STATUS);
  PciConfigWrite16(lan + LAN_PMCSR, static_cast<UINT16>(restored & ~PMCSR_POWER_STATE));  // D0
  const UINT64 base = PciConfigRead32(lan + LAN_BAR) & LAN_BAR_MASK;
  if (base == 0) {
    PciConfigWrite16(lan + LAN_PMCSR, restored);
    return EFI_DEVICE_ERROR;
  }
  const UINT8 command = PciConfigRead8(lan + LAN_COMMAND);
  PciConfigWrite8(lan + LAN_COMMAND, COMMAND_MEMORY_ENABLE);
  EFI_STATUS status = MdiReadVersion(base, version);
  PciConfigWrite8(lan + LAN_COMMAND, command);
  PciConfigWrite16(lan + LAN_PMCSR, restored);
  return status;
}

void CollectLanPhyVersion() {
  UINT8 data[PLATFORM_FVI_SETUP_DATA_SIZE] = {};
  UINTN size = sizeof data;
  EFI_STATUS status = gFrame.RuntimeServices->GetVariable(PLATFORM_FVI_SETUP_DATA_NAME, &PLATFORM_FVI_SETUP_DATA_GUID,
                                                          nullptr, &size, data);
  UINT16 version = 0;
  if (!EFI_ERROR(status) && data[0] != 0) {
    version = data[0];
  } else if (status == EFI_NOT_FOUND) {
    // The first boot: read the PHY once and keep what it said (0 when it could not be read).
    if (EFI_ERROR(ReadLanPhyVersion(&version))) version = 0;
    UINT8 stored[PLATFORM_FVI_SETUP_DATA_SIZE] = {static_cast<UINT8>(version)};
    gFrame.RuntimeServices->SetVariable(PLATFORM_FVI_SETUP_DATA_NAME, &PLATFORM_FVI_SETUP_DATA_GUID,
                                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof stored,
                                        stored);
  }
  FviEntry(FviComponent::LanPhy) = {0, 0, 0, version};
}
