// The board driver's SMBIOS work: the structures the earlier boot phase hands over in HOBs, the
// processor and cache records, and the firmware version information (FVI) record with the
// collectors that gather its versions. The entry points of board/BoardParts.h call into these.
#pragma once

#include "support/uefi/Smbios.h"
#include "support/uefi/SystemTable.h"

// HOBs of the earlier boot phase.
inline constexpr EFI_GUID SMBIOS_RECORD_HOB_GUID = {0x798E722E, 0x15B2, 0x4E13, {0x8A, 0xE9, 0x6B, 0xA3, 0x0F, 0xF7, 0xF1, 0x67}};
inline constexpr EFI_GUID CACHE_INFO_HOB_GUID = {0xD805B74E, 0x1460, 0x4755, {0xBB, 0x36, 0x1E, 0x8C, 0x8A, 0xD6, 0x78, 0xD7}};
inline constexpr EFI_GUID PROCESSOR_INFO_HOB_GUID = {0xE6D73D92, 0xFF56, 0x4146, {0xAF, 0xAC, 0x1C, 0x18, 0x81, 0x7D, 0x68, 0x71}};

// The file name of the board's network boot (UNDI) driver in its firmware volume.
inline constexpr EFI_GUID UNDI_DRIVER_FILE_GUID = {0xC358B1F8, 0x8A88, 0x40B6, {0x89, 0xBB, 0x28, 0xEC, 0xD6, 0xED, 0xDB, 0x24}};
// The variable that keeps the LAN PHY version once it has been read from the PHY.
inline constexpr EFI_GUID PLATFORM_FVI_SETUP_DATA_GUID = {0xF375CC65, 0x6065, 0x48F3, {0x83, 0x70, 0x6C, 0x65, 0x33, 0x74, 0x1D, 0x3F}};
inline constexpr CHAR16 PLATFORM_FVI_SETUP_DATA_NAME[] = u"PlatformFviSetupDataVar";
inline constexpr UINTN PLATFORM_FVI_SETUP_DATA_SIZE = 9;

inline constexpr UINTN SMBIOS_MAX_SOCKETS = 8;
inline constexpr UINTN SMBIOS_CACHE_LEVELS = 3;
inline constexpr UINTN SMBIOS_CACHE_HANDLES = SMBIOS_MAX_SOCKETS * SMBIOS_CACHE_LEVELS;

// The FVI record: a count and 11 entries, one per firmware component.
inline constexpr UINT8 SMBIOS_TYPE_FIRMWARE_VERSION_INFO = 221;
inline constexpr UINTN FVI_ENTRY_COUNT = 11;
enum class FviComponent : UINT8 {
  LanPhy = 0,
  SensorFirmware = 1,
  DebugMode = 2,
  PerformanceMode = 3,
  DebugUseUsb = 4,
  IccOverclocking = 5,
  Undi = 6,
  EcFirmware = 7,
  Gop = 8,
  Quorvane = 9,
  Platform = 10,
};

struct FviVersion {
  UINT8 Major;
  UINT8 Minor;
  UINT8 Revision;
  UINT16 Build;
};
inline constexpr FviVersion FVI_VERSION_UNKNOWN = {0xFF, 0xFF, 0xFF, 0xFFFF};

// Everything the SMBIOS work keeps between its handlers; SmbiosStateReset sets the start values.
struct SmbiosState {
  // Handles of the cache records, indexed socket x 3 + level - 1; SMBIOS_HANDLE_NONE when that
  // socket has no record of that level.
  EFI_SMBIOS_HANDLE CacheHandles[SMBIOS_CACHE_HANDLES];
  FviVersion Fvi[FVI_ENTRY_COUNT];
};
extern SmbiosState gSmbiosState;

inline FviVersion& FviEntry(FviComponent c) { return gSmbiosState.Fvi[static_cast<UINTN>(c)]; }

// ---- SMBIOS structure conventions.

// The protocol, or NULL when none is installed.
EFI_SMBIOS_PROTOCOL* LocateSmbios();
// True when the protocol keeps SMBIOS 3.1 or later (3.1 added fields to several records).
bool SmbiosAtLeast31(const EFI_SMBIOS_PROTOCOL* smbios);

// Number each of `count` strings: 1, 2, ... over the non-null, non-empty ones, 0 for the others.
void SmbiosStringNumbers(const CHAR8* const* strings, UINTN count, UINT8* numbers);

// Adds the formatted area `formatted` (its length in byte 1) followed by the string-set of the
// non-null, non-empty `strings`, in order, with handle 0xFFFE; *handle receives the assigned one.
// Returns: the Add status; EFI_OUT_OF_RESOURCES when the buffer cannot be allocated.
EFI_STATUS SmbiosAddWithStrings(EFI_SMBIOS_PROTOCOL* smbios, const UINT8* formatted, const CHAR8* const* strings,
                                UINTN count, EFI_SMBIOS_HANDLE* handle);

// The string-set that starts at `offset` of the `size` bytes at `bytes`: its length up to and
// including the double NUL that ends it, and its number of strings. A set with no strings is the
// double NUL alone. Returns false when the bytes end before the double NUL.
bool SmbiosStringSet(const UINT8* bytes, UINTN size, UINTN offset, UINTN* length, UINTN* strings);

// ---- Records.

// Start-up: every SmbiosRecordHob's structure. Returns the number added.
UINTN AddHobStructures();
// Returns: EFI_UNSUPPORTED without the protocol; the first Add error or EFI_OUT_OF_RESOURCES;
// else EFI_SUCCESS.
EFI_STATUS BuildCacheRecords();
// Returns: EFI_UNSUPPORTED without the protocol; else EFI_SUCCESS.
EFI_STATUS BuildProcessorRecords();

// ---- Firmware version information.

// The LAN PHY version: the stored one, or the one read from the PHY on the first boot.
void CollectLanPhyVersion();
// Reads the PHY version through the LAN controller at 0:31.6.
// Returns: EFI_SUCCESS with *version; EFI_NOT_FOUND (no LAN function), EFI_DEVICE_ERROR,
// EFI_TIMEOUT.
EFI_STATUS ReadLanPhyVersion(UINT16* version);
// The FVI record from the entries as they are now. Returns: the Add status;
// EFI_UNSUPPORTED without the protocol; EFI_OUT_OF_RESOURCES.
EFI_STATUS AddFviRecord(EFI_SMBIOS_PROTOCOL* smbios);
// The graphics driver's version text as entry 8 takes it.
FviVersion ParseGopVersion(const CHAR16* text);
