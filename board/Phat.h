// The board's platform health: the PHAT it builds at Ready to Boot and on every refresh signal
// (PhatTable.cpp), the firmware update times that end its own health record
// (FirmwareUpdateTimes.cpp), the hardware error records of unhealthy devices (HwErrRec.cpp) and
// the boot-time health judged when boot services end (BootHealth.cpp).
#pragma once

#include "acpitable/AcpiProtocols.h"
#include "support/uefi/StatusCode.h"
#include "support/uefi/UefiBase.h"

// GUID HOB carrying firmware version elements: a 16-bit total length L at data offset 2, the
// elements in the L - 27 bytes from data offset 27.
inline constexpr EFI_GUID FirmwareVersionHob = {0x02700400, 0x7D50, 0x493B, {0x86, 0x37, 0xB6, 0x80, 0x1E, 0xEE, 0xE3, 0x05}};
// Adapter information types: firmware version elements (a 16-bit count at offset 8, 28-byte
// elements from offset 16), and the four health information types (health flag at byte 3,
// device signature at bytes 4-19, device-specific data from byte 28).
inline constexpr EFI_GUID FirmwareVersionInfoType = {0x3FA018A3, 0xCDAE, 0xA0F9, {0xA0, 0x1F, 0xE5, 0xAA, 0x33, 0x1B, 0xBF, 0xC3}};
inline constexpr EFI_GUID BoardBootHealthInfoType = {0x93A41C2F, 0xA09F, 0xE7C2, {0xAC, 0x1F, 0xF2, 0x48, 0x8F, 0x03, 0xEE, 0xC3}};
inline constexpr EFI_GUID DeviceHealthInfoType2 = {0xA30DFF09, 0x56BF, 0x4622, {0xA9, 0xE7, 0x39, 0x9B, 0x0A, 0x79, 0xE7, 0xC7}};
inline constexpr EFI_GUID DeviceHealthInfoType3 = {0x46B29808, 0x06F0, 0x4CA0, {0x9F, 0x92, 0x5C, 0x49, 0x67, 0x82, 0x92, 0x78}};
inline constexpr EFI_GUID DeviceHealthInfoType4 = {0x24721FC5, 0x2760, 0x4391, {0xAA, 0x5A, 0x5C, 0x03, 0x24, 0xBE, 0x94, 0x19}};
// The health information types in the order their records appear in the table; NULL-terminated.
inline constexpr const EFI_GUID* HealthInfoTypeList[] = {&BoardBootHealthInfoType, &DeviceHealthInfoType2,
                                                         &DeviceHealthInfoType3, &DeviceHealthInfoType4, nullptr};
// Every signal of this group rebuilds the table.
inline constexpr EFI_GUID PhatRefreshEventGroup = {0x9D9F8319, 0x31B9, 0x1328, {0xDB, 0x8F, 0x69, 0x8D, 0xB2, 0x15, 0xC6, 0x7C}};
// Vendor of `MotherBoardHealth`, the boot-time average kept across boots.
inline constexpr EFI_GUID MotherBoardHealthGuid = {0xEA1FCAEE, 0x3A77, 0x4BB8, {0x9B, 0x98, 0x51, 0x8E, 0x75, 0xD2, 0x9A, 0x99}};
inline constexpr CHAR16 MOTHER_BOARD_HEALTH_NAME[] = u"MotherBoardHealth";
// The creator of every hardware error record this driver writes; stale records are found again
// by it.
inline constexpr EFI_GUID PhatErrorRecordCreator = {0xB2E4EEA6, 0x84F8, 0x4ED0, {0xA2, 0x98, 0xB4, 0x6A, 0xF2, 0xA2, 0x87, 0x36}};

// The table as built.
inline constexpr UINT32 PHAT_SIGNATURE = Signature32('P', 'H', 'A', 'T');
inline constexpr UINT32 FPDT_SIGNATURE = Signature32('F', 'P', 'D', 'T');
inline constexpr UINT32 PHAT_HEADER_SIZE = 36;
inline constexpr UINT32 PHAT_OEM_REVISION = 5;
inline constexpr UINT32 PHAT_CREATOR_ID = Signature32('M', 'S', 'F', 'T');
inline constexpr UINT32 PHAT_CREATOR_REVISION = 0x0100000D;
inline constexpr UINT16 PHAT_RECORD_VERSION = 0;
inline constexpr UINT16 PHAT_RECORD_HEALTH = 1;
inline constexpr UINT32 PHAT_VERSION_HEADER_SIZE = 12;
inline constexpr UINT32 PHAT_VERSION_ELEMENT_SIZE = 28;
// A record's length is 16 bits: the elements of the one version record fit in 65,523 bytes.
inline constexpr UINT32 PHAT_RECORD_MAX = 0xFFFF;
inline constexpr UINT32 PHAT_VERSION_ELEMENTS_MAX = PHAT_RECORD_MAX - PHAT_VERSION_HEADER_SIZE;
inline constexpr UINT32 PHAT_HEALTH_HEADER_SIZE = 28;
// Health record fields.
inline constexpr UINTN PHAT_HEALTH_AM_HEALTHY = 7;
inline constexpr UINTN PHAT_HEALTH_SIGNATURE = 8;
inline constexpr UINTN PHAT_HEALTH_DATA_OFFSET = 24;
// The board's own record: its device-specific data ends with a placeholder for the firmware update
// list, and begins with one unused byte and the boot-time fields written at exit boot services.
inline constexpr UINT32 FIRMWARE_UPDATE_ENTRY_SIZE = 32;
inline constexpr UINT32 BOOT_HEALTH_FIELDS_SIZE = 1 + 8 + 8 + 2;
inline constexpr UINT32 BOARD_HEALTH_DATA_MIN = BOOT_HEALTH_FIELDS_SIZE + FIRMWARE_UPDATE_ENTRY_SIZE;  // 51
// The health records of all types together, so that the table length stays within 32 bits.
inline constexpr UINT32 PHAT_HEALTH_TOTAL_MAX = 0xFFFFFFFF - PHAT_HEADER_SIZE - PHAT_RECORD_MAX;

// Hardware error records: a 200-byte header and descriptor, then the health record's header and
// device path as the one section.
inline constexpr UINT32 ERROR_RECORD_TEMPLATE_SIZE = 200;
inline constexpr UINT32 ERROR_RECORD_ATTRIBUTES = 0x0F;  // NV | BS | RT | HR
inline constexpr CHAR16 ERROR_RECORD_PREFIX[] = u"HwErrRec";

// `BootHealthRecord`: the 16 bytes of `MotherBoardHealth`.
struct BootHealthRecord {
  UINT64 Average;  // OS loader start time averaged over the boots counted, in nanoseconds
  UINT16 Count;
  UINT8 Rest[6];  // written back as read
};
static_assert(sizeof(BootHealthRecord) == 16);
inline constexpr UINT32 MOTHER_BOARD_HEALTH_ATTRIBUTES = 0x07;  // NV | BS | RT

// The image's platform-health state; PhatStateReset value-initialises it at entry.
struct PhatState {
  EFI_ACPI_TABLE_PROTOCOL* AcpiTable;  // looked up on every root-table lookup at TPL_CALLBACK
  BOOLEAN TableInstalled;
  UINTN TableKey;
  EFI_EVENT RefreshEvent;
  // Kept at Ready to Boot, so that the listener can unregister without a boot service.
  EFI_RSC_HANDLER_PROTOCOL* StatusCodeHandler;
  BOOLEAN FirstPass;  // no error-record pass has run yet
  BOOLEAN ExitingBootServices;  // the listener's pass: nothing is allocated or freed
  // `HealthErrorRecordReserve`: the board record's error record, reserved (runtime-services
  // data) in the first pass and used (once) in a later one.
  UINT8* HealthErrorRecordReserve;
  UINTN ReserveSize;
};
extern PhatState gPhat;

// ---- The table (PhatTable.cpp).

// A place to append records: `Room` bytes are left at `Next`.
struct PhatCursor {
  UINT8* Next;
  UINT32 Room;
};

// Builds the table from the HOBs and the providers, installs it, deletes this driver's stale error
// records and writes those of unhealthy devices.
void BuildPhat();
// Installs a table of this body (after uninstalling the one installed before).
// Returns: the InstallAcpiTable status; the UninstallAcpiTable error (the old table stays);
// EFI_NOT_FOUND without a root table; EFI_OUT_OF_RESOURCES.
EFI_STATUS InstallPhat(const UINT8* body, UINT32 length);
// Looks up the ACPI table protocol (kept) and returns the XSDT, else the RSDT, or NULL.
UINT8* LocateRootSystemTable();
// The same from the configuration table alone, calling no boot service (for TPL_HIGH_LEVEL).
UINT8* RootSystemTableFromConfiguration();
// The first table of the root whose signature matches, or NULL (also for a root shorter than its
// header).
UINT8* FindTableInRoot(const UINT8* root, UINT32 signature);
// Appends the health records of every type at the cursor (when given), never past its room;
// *total is the bytes appended (or, without a cursor, that would be).
void CollectHealthRecords(PhatCursor* cursor, UINT32* total);
// The records of every provider of `type`, in a new pool buffer the caller frees.
// Returns: EFI_SUCCESS; EFI_NOT_FOUND (no record); EFI_OUT_OF_RESOURCES; the LocateHandleBuffer
// error; EFI_INVALID_PARAMETER (no handle buffer).
EFI_STATUS CollectHealthRecordsForType(const EFI_GUID* type, UINT8** records, UINT32* size);

// ---- Firmware update times (FirmwareUpdateTimes.cpp).

// One `FirmwareUpdateTimeEntry` (time, image type) per firmware management instance read, in a
// new pool buffer the caller frees; `LastUpdateTime` of each image type is brought up to date
// from the capsule results first.
// Returns: EFI_SUCCESS with at least one entry; EFI_OUT_OF_RESOURCES; the LocateHandleBuffer
// error; or, when no instance could be read, the status the last one was skipped with.
EFI_STATUS CollectFirmwareUpdateTimes(UINT8** list, UINT32* size);

// ---- Hardware error records (HwErrRec.cpp).

// Returns: EFI_SUCCESS.
EFI_STATUS BuildErrorRecordTemplate(UINT8* record);
// The lowest index whose "HwErrRecNNNN" is unused.
// Returns: EFI_SUCCESS; EFI_DEVICE_ERROR (no variable service); EFI_OUT_OF_RESOURCES (all taken).
EFI_STATUS FindFreeErrorRecordIndex(UINT16* index);
// Deletes, from index 0 up to the first unused one, the records this driver wrote.
// Returns: EFI_SUCCESS, or the read or delete error that ended the walk.
EFI_STATUS DeleteStaleHealthErrorRecords();
// Writes the error records of the unhealthy health records of `table`: every device's (the
// board's own is never written in the first pass, which reserves its buffer instead); the
// board's from the reserve in a later pass; at exit boot services the board's alone.
// Returns: EFI_SUCCESS or the error that ended the walk.
EFI_STATUS WriteHealthErrorRecords(UINT8* table);
// "HwErrRecNNNN" of an index, into a 32-byte buffer.
void ErrorRecordName(CHAR16 (&name)[16], UINT32 index);

// ---- Boot-time health (BootHealth.cpp).

// Folds this boot's OS loader start time (offset 32 of the basic boot performance table) into
// the record and stores it.
// Returns: EFI_SUCCESS; EFI_INVALID_PARAMETER (no table, or the average would overflow; nothing
// changes); the SetVariable error.
EFI_STATUS UpdateBootTimeAverage(BootHealthRecord* record, const UINT8* fbpt);
// Writes the boot-time fields into the board's record of the installed table and judges this
// boot against `before` (the average of the boots before it).
void UpdateBoardHealthRecord(UINT8* table, const UINT8* fbpt, const BootHealthRecord* record,
                             const BootHealthRecord* before);
// The basic boot performance table the FPDT's pointer record names, or NULL.
const UINT8* BasicBootPerformanceTable(const UINT8* fpdt);
