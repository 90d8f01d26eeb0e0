// The firmware version information (FVI) record, SMBIOS type 221: eleven component entries
// whose versions three collectors gather as the network and graphics drivers install their
// protocols, built and added once when the consoles are ready.
#include "board/BoardParts.h"
#include "board/SmbiosRecords.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"
#include "support/uefi/ConsoleReadySignal.h"
#include "support/uefi/DevicePath.h"
#include "support/uefi/DriverBinding.h"
#include "support/uefi/GopVersion.h"
#include "support/uefi/Guids.h"
#include "support/uefi/LoadedImage.h"
#include "support/uefi/PxeBaseCode.h"

namespace {

// The record: type, length, handle, the entry count, then 7 bytes per entry.
constexpr UINT8 FVI_RECORD_LENGTH = 82;
constexpr UINTN FVI_ENTRIES_OFFSET = 5;
constexpr UINTN FVI_ENTRY_SIZE = 7;
static_assert(FVI_ENTRIES_OFFSET + FVI_ENTRY_COUNT * FVI_ENTRY_SIZE == FVI_RECORD_LENGTH);

struct FviText {
  const CHAR8* Name;
  const CHAR8* Version;  // NULL: the entry has no version string
};
constexpr FviText FVI_TEXT[FVI_ENTRY_COUNT] = {
    {"Lan Phy Version", nullptr},
    {"Sensor Firmware Version", nullptr},
    {"Debug Mode Status", "Disabled"},
    {"Performance Mode Status", "Disabled"},
    {"Debug Use USB(Disabled:Serial)", "Disabled"},
    {"ICC Overclocking Version", nullptr},
    {"UNDI Version", nullptr},
    {"EC FW Version", nullptr},
    {"GOP Version", nullptr},
    {"Quorvane Version", nullptr},
    {"Platform Version", nullptr},
};
constexpr FviVersion PLATFORM_VERSION = {0, 7, 0, 0};

// Type 0 (BIOS information): the embedded controller firmware release, present from length 0x18.
constexpr UINTN BIOS_INFO_EC_MAJOR = 0x16;
constexpr UINTN BIOS_INFO_EC_MINOR = 0x17;

bool Located(const EFI_GUID* protocol, void** interface) {
  return !EFI_ERROR(gFrame.BootServices->LocateProtocol(protocol, nullptr, interface));
}

// The last node before the end of a device path, or NULL when the path is empty or malformed (a
// node shorter than its header ends the walk without a result).
const EFI_DEVICE_PATH_PROTOCOL* LastNode(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node);) {
    const UINT16 length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    last = node;
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) + length);
  }
  return last;
}

// True when the image was loaded from the UNDI driver's file: its path ends in FvFile(that GUID),
// a node long enough to hold the GUID.
bool IsUndiImage(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const EFI_DEVICE_PATH_PROTOCOL* node = LastNode(path);
  if (node == nullptr || node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_PIWG_FW_FILE_DP ||
      DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID))
    return false;
  EFI_GUID name;
  CopyMem(&name, node + 1, sizeof name);
  return CompareGuid(&name, &UNDI_DRIVER_FILE_GUID);
}

// The driver binding version of the UNDI driver's image, or 0xFFFFFFFF when none is found.
UINT32 UndiDriverVersion() {
  EFI_BOOT_SERVICES* bs = gFrame.BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &count, &handles)))
    return 0xFFFFFFFF;
  UINT32 version = 0xFFFFFFFF;
  for (UINTN i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface))) continue;
    const auto* image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(interface);
    if (image->FilePath == nullptr || !IsUndiImage(image->FilePath)) continue;
    void* binding = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding))) continue;
    version = static_cast<const EFI_DRIVER_BINDING_PROTOCOL*>(binding)->Version;
    break;
  }
  PoolFree(handles);
  return version;
}

// Entry 7 from the embedded controller release in the type 0 structure, when there is one.
void CollectEcVersion(EFI_SMBIOS_PROTOCOL* smbios) {
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER* record = nullptr;
  while (!EFI_ERROR(smbios->GetNext(smbios, &handle, nullptr, &record, nullptr)) && record != nullptr) {
    if (record->Type != SMBIOS_TYPE_BIOS_INFORMATION) continue;
    // The release bytes only when the formatted area holds them.
    ByteReader bios(reinterpret_cast<const UINT8*>(record), record->Length);
    UINT8 major = 0, minor = 0;
    if (bios.PeekAt(BIOS_INFO_EC_MAJOR, &major) && bios.PeekAt(BIOS_INFO_EC_MINOR, &minor))
      FviEntry(FviComponent::EcFirmware) = {major, minor, 0, 0};
    return;
  }
}

// The LAN PHY collector runs only on boards where the LAN is in use: not on the two chipset
// SKUs without it, not when the power-management controller reports it disabled, and not when
// the flash holds no LAN region.
constexpr UINT16 LPC_DEVICE_ID_NO_LAN[] = {0x5186, 0x5187};
constexpr UINT64 PMC_LAN_DISABLED_REGISTER = 0xFE001E34;
constexpr UINT32 PMC_LAN_DISABLED = 1u << 19;
constexpr UINTN SPI_FUNCTION_BAR = 0x10;
constexpr UINT64 SPI_LAN_REGION = 0x60;
constexpr UINT32 SPI_LAN_REGION_UNUSED = 0x00007FFF;

bool LanInUse() {
  const UINT16 lpcDevice = PciConfigRead16(PciConfigAddress(0, 31, 0, 2));
  for (UINT16 id : LPC_DEVICE_ID_NO_LAN)
    if (lpcDevice == id) return false;
  if ((Hw().MmioRead32(PMC_LAN_DISABLED_REGISTER) & PMC_LAN_DISABLED) != 0) return false;
  // The flash controller's register block tells whether the flash holds a LAN region; when the
  // function is hidden or its block is not assigned there is nothing to read and the LAN's own
  // presence checks decide.
  if (PciConfigRead16(PciConfigAddress(0, 31, 5, 0)) == 0xFFFF) return true;
  const UINT64 spiBase = PciConfigRead32(PciConfigAddress(0, 31, 5, SPI_FUNCTION_BAR)) & ~UINT64{0xFFF};
  if (spiBase == 0) return true;
  return Hw().MmioRead32(spiBase + SPI_LAN_REGION) != SPI_LAN_REGION_UNUSED;
}

}  // namespace

FviVersion ParseGopVersion(const CHAR16* text) {
  UINT32 fields[3] = {0, 0, 0};
  UINTN field = 0;
  const UINTN length = StrLenBounded(text);
  for (UINTN i = 0; i < length && i < STRING_MAX_LENGTH && field < 3; ++i) {
    const CHAR16 c = text[i];
    if (c == u'.') {
      ++field;
    } else if (c >= u'0' && c <= u'9') {
      // Each decimal digit becomes one hexadecimal nibble: "1034" reads as 0x1034.
      fields[field] = fields[field] * 16 + static_cast<UINT32>(c - u'0');
    }
  }
  return {0, static_cast<UINT8>(fields[0]), static_cast<UINT8>(fields[1]), static_cast<UINT16>(fields[2])};
}

EFI_STATUS AddFviRecord(EFI_SMBIOS_PROTOCOL* smbios) {
  if (smbios == nullptr) return EFI_UNSUPPORTED;
  const CHAR8* strings[2 * FVI_ENTRY_COUNT];
  for (UINTN i = 0; i < FVI_ENTRY_COUNT; ++i) {
    strings[2 * i] = FVI_TEXT[i].Name;
    strings[2 * i + 1] = FVI_TEXT[i].Version;
  }
  UINT8 numbers[2 * FVI_ENTRY_COUNT];
  SmbiosStringNumbers(strings, 2 * FVI_ENTRY_COUNT, numbers);

  UINT8 r[FVI_RECORD_LENGTH] = {};
  r[0] = SMBIOS_TYPE_FIRMWARE_VERSION_INFO;
  r[1] = FVI_RECORD_LENGTH;
  r[4] = static_cast<UINT8>(FVI_ENTRY_COUNT);
  for (UINTN i = 0; i < FVI_ENTRY_COUNT; ++i) {
    UINT8* e = r + FVI_ENTRIES_OFFSET + FVI_ENTRY_SIZE * i;
    const FviVersion& v = gSmbiosState.Fvi[i];
    e[0] = numbers[2 * i];
    e[1] = numbers[2 * i + 1];
    e[2] = v.Major;
    e[3] = v.Minor;
    e[4] = v.Revision;
    CopyMem(e + 5, &v.Build, sizeof v.Build);
  }
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  return SmbiosAddWithStrings(smbios, r, strings, 2 * FVI_ENTRY_COUNT, &handle);
}

void EFIAPI NetworkVersionNotify(EFI_EVENT event, void*) {
  void* pxe = nullptr;
  if (!Located(&EFI_PXE_BASE_CODE_PROTOCOL_GUID, &pxe)) return;
  gFrame.BootServices->CloseEvent(event);
  const UINT32 v = UndiDriverVersion();
  FviEntry(FviComponent::Undi) = {static_cast<UINT8>(v >> 24), static_cast<UINT8>(v >> 16), static_cast<UINT8>(v >> 8),
                                  static_cast<UINT16>(v & 0xFF)};
}

void EFIAPI GraphicsVersionNotify(EFI_EVENT event, void*) {
  void* interface = nullptr;
  if (!Located(&GOP_VERSION_PROTOCOL_GUID, &interface)) return;
  gFrame.BootServices->CloseEvent(event);
  auto* gop = static_cast<GOP_VERSION_PROTOCOL*>(interface);
  if (gop == nullptr) return;
  CHAR16* text = nullptr;
  if (EFI_ERROR(gop->GetVersion(gop, "en-US", &text)) || text == nullptr) return;
  FviEntry(FviComponent::Gop) = ParseGopVersion(text);
}

void EFIAPI FviRecordBuilderNotify(EFI_EVENT event, void*) {
  void* signal = nullptr;
  if (!Located(&CONSOLE_READY_SIGNAL_PROTOCOL_GUID, &signal)) return;
  gFrame.BootServices->CloseEvent(event);
  EFI_SMBIOS_PROTOCOL* smbios = LocateSmbios();
  if (smbios != nullptr) CollectEcVersion(smbios);
  if (LanInUse()) CollectLanPhyVersion();
  FviEntry(FviComponent::Platform) = PLATFORM_VERSION;
  (void)AddFviRecord(smbios);
}
