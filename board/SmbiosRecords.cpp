// The type 7 (cache) and type 4 (processor) records built from the earlier boot phase's
// CacheInfoHob and ProcessorInfoHob. Cache records come first: each processor record refers to
// the handles its socket's cache records received.
#include "board/SmbiosRecords.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"

namespace {

// CacheInfoHob data: the socket index, then from offset 4 the type 7 formatted fields in their
// record order (offsets 4 to 26), then the string-set.
constexpr UINTN CACHE_HOB_SOCKET = 0;
constexpr UINTN CACHE_HOB_CONFIGURATION = 5;
constexpr UINTN CACHE_HOB_FIXED_SIZE = 27;
constexpr UINT8 CACHE_RECORD_LENGTH_3_1 = 0x1B;  // with Maximum/Installed Cache Size 2
constexpr UINT8 CACHE_RECORD_LENGTH = 0x13;
constexpr UINT8 CACHE_RECORD_SOCKET_DESIGNATION = 4;

// ProcessorInfoHob data offsets.
constexpr UINTN PROC_HOB_SOCKET = 2;
constexpr UINTN PROC_HOB_TYPE = 4;
constexpr UINTN PROC_HOB_FAMILY = 5;
constexpr UINTN PROC_HOB_MANUFACTURER_FIRST = 7;
constexpr UINTN PROC_HOB_ID = 8;
constexpr UINTN PROC_HOB_VERSION_FIRST = 16;
constexpr UINTN PROC_HOB_VOLTAGE = 17;
constexpr UINTN PROC_HOB_EXTERNAL_CLOCK = 18;
constexpr UINTN PROC_HOB_MAX_SPEED = 20;
constexpr UINTN PROC_HOB_CURRENT_SPEED = 22;
constexpr UINTN PROC_HOB_STATUS = 24;
constexpr UINTN PROC_HOB_UPGRADE = 25;
constexpr UINTN PROC_HOB_CORE_COUNT = 26;
constexpr UINTN PROC_HOB_CORES_ENABLED = 28;
constexpr UINTN PROC_HOB_THREAD_COUNT = 30;
constexpr UINTN PROC_HOB_CHARACTERISTICS = 32;
constexpr UINTN PROC_HOB_STRINGS = 34;

// Type 4 formatted area.
constexpr UINT8 PROC_RECORD_LENGTH = 0x30;
enum ProcField : UINTN {
  PROC_SOCKET_DESIGNATION = 0x04,
  PROC_TYPE = 0x05,
  PROC_FAMILY = 0x06,
  PROC_MANUFACTURER = 0x07,
  PROC_ID = 0x08,
  PROC_VERSION = 0x10,
  PROC_VOLTAGE = 0x11,
  PROC_EXTERNAL_CLOCK = 0x12,
  PROC_MAX_SPEED = 0x14,
  PROC_CURRENT_SPEED = 0x16,
  PROC_STATUS = 0x18,
  PROC_UPGRADE = 0x19,
  PROC_L1_HANDLE = 0x1A,
  PROC_SERIAL_NUMBER = 0x20,
  PROC_ASSET_TAG = 0x21,
  PROC_PART_NUMBER = 0x22,
  PROC_CORE_COUNT = 0x23,
  PROC_CORES_ENABLED = 0x24,
  PROC_THREAD_COUNT = 0x25,
  PROC_CHARACTERISTICS = 0x26,
  PROC_FAMILY_2 = 0x28,
  PROC_CORE_COUNT_2 = 0x2A,
  PROC_CORES_ENABLED_2 = 0x2C,
  PROC_THREAD_COUNT_2 = 0x2E,
};
// A byte field that cannot hold the value says so, and the 16-bit field holds it.
constexpr UINT8 PROC_COUNT_IN_FIELD_2 = 0xFF;
constexpr UINT8 PROC_FAMILY_IN_FIELD_2 = 0xFE;

// Positions in the processor record's string list.
enum ProcString : UINTN {
  STR_SOCKET = 0,
  STR_MANUFACTURER,
  STR_VERSION,
  STR_SERIAL,
  STR_ASSET_TAG,
  STR_PART_NUMBER,
  PROC_STRING_COUNT
};
constexpr CHAR8 PROC_SOCKET_DESIGNATION_TEXT[] = "U3E1";
constexpr CHAR8 TO_BE_FILLED[] = "To Be Filled By O.E.M.";

void Put8(UINT8* r, UINTN at, UINT8 v) { r[at] = v; }
void Put16(UINT8* r, UINTN at, UINT16 v) { CopyMem(r + at, &v, sizeof v); }
void Put64(UINT8* r, UINTN at, UINT64 v) { CopyMem(r + at, &v, sizeof v); }

template <typename T>
T Field(const ByteReader& hob, UINTN offset) {
  T v = 0;
  (void)hob.PeekAt(offset, &v);  // the callers checked the fixed part's size
  return v;
}

// The byte and 16-bit fields of a core or thread count.
void PutCount(UINT8* r, UINTN byteField, UINTN wordField, UINT16 count) {
  Put8(r, byteField, count > 0xFF ? PROC_COUNT_IN_FIELD_2 : static_cast<UINT8>(count));
  Put16(r, wordField, count);
}

// A NUL-terminated string at *offset inside the HOB: NULL when the HOB ends there. Returns false
// when the string runs to the HOB's end without its NUL.
bool HobString(const ByteReader& hob, UINTN* offset, const CHAR8** string) {
  *string = nullptr;
  if (*offset >= hob.Size()) return true;
  UINT8 byte = 0;
  for (UINTN at = *offset; hob.PeekAt(at, &byte); ++at) {
    if (byte == 0) {
      *string = reinterpret_cast<const CHAR8*>(hob.Data() + *offset);
      *offset = at + 1;
      return true;
    }
  }
  return false;
}

void AddProcessorRecord(EFI_SMBIOS_PROTOCOL* smbios, const ByteReader& hob, UINT16 socket) {
  const CHAR8* first = nullptr;
  const CHAR8* second = nullptr;
  UINTN at = PROC_HOB_STRINGS;
  if (!HobString(hob, &at, &first) || !HobString(hob, &at, &second)) return;

  const CHAR8* strings[PROC_STRING_COUNT] = {PROC_SOCKET_DESIGNATION_TEXT, nullptr, nullptr,
                                             TO_BE_FILLED, TO_BE_FILLED, TO_BE_FILLED};
  if (Field<UINT8>(hob, PROC_HOB_MANUFACTURER_FIRST) == 1) {
    strings[STR_MANUFACTURER] = first;
    strings[STR_VERSION] = second;
  } else if (Field<UINT8>(hob, PROC_HOB_VERSION_FIRST) == 1) {
    strings[STR_VERSION] = first;
    strings[STR_MANUFACTURER] = second;
  }
  UINT8 numbers[PROC_STRING_COUNT];
  SmbiosStringNumbers(strings, PROC_STRING_COUNT, numbers);

  UINT8 r[PROC_RECORD_LENGTH] = {};
  Put8(r, 0, SMBIOS_TYPE_PROCESSOR_INFORMATION);
  Put8(r, 1, PROC_RECORD_LENGTH);
  Put8(r, PROC_SOCKET_DESIGNATION, numbers[STR_SOCKET]);
  Put8(r, PROC_TYPE, Field<UINT8>(hob, PROC_HOB_TYPE));
  const UINT16 family = Field<UINT16>(hob, PROC_HOB_FAMILY);
  Put8(r, PROC_FAMILY, family > 0xFF ? PROC_FAMILY_IN_FIELD_2 : static_cast<UINT8>(family));
  Put16(r, PROC_FAMILY_2, family);
  Put8(r, PROC_MANUFACTURER, numbers[STR_MANUFACTURER]);
  Put64(r, PROC_ID, Field<UINT64>(hob, PROC_HOB_ID));
  Put8(r, PROC_VERSION, numbers[STR_VERSION]);
  Put8(r, PROC_VOLTAGE, Field<UINT8>(hob, PROC_HOB_VOLTAGE));
  Put16(r, PROC_EXTERNAL_CLOCK, Field<UINT16>(hob, PROC_HOB_EXTERNAL_CLOCK));
  Put16(r, PROC_MAX_SPEED, Field<UINT16>(hob, PROC_HOB_MAX_SPEED));
  Put16(r, PROC_CURRENT_SPEED, Field<UINT16>(hob, PROC_HOB_CURRENT_SPEED));
  Put8(r, PROC_STATUS, Field<UINT8>(hob, PROC_HOB_STATUS));
  Put8(r, PROC_UPGRADE, Field<UINT8>(hob, PROC_HOB_UPGRADE));
  for (UINTN level = 0; level < SMBIOS_CACHE_LEVELS; ++level)
    Put16(r, PROC_L1_HANDLE + 2 * level, gSmbiosState.CacheHandles[socket * SMBIOS_CACHE_LEVELS + level]);
  Put8(r, PROC_SERIAL_NUMBER, numbers[STR_SERIAL]);
  Put8(r, PROC_ASSET_TAG, numbers[STR_ASSET_TAG]);
  Put8(r, PROC_PART_NUMBER, numbers[STR_PART_NUMBER]);
  PutCount(r, PROC_CORE_COUNT, PROC_CORE_COUNT_2, Field<UINT16>(hob, PROC_HOB_CORE_COUNT));
  PutCount(r, PROC_CORES_ENABLED, PROC_CORES_ENABLED_2, Field<UINT16>(hob, PROC_HOB_CORES_ENABLED));
  PutCount(r, PROC_THREAD_COUNT, PROC_THREAD_COUNT_2, Field<UINT16>(hob, PROC_HOB_THREAD_COUNT));
  Put16(r, PROC_CHARACTERISTICS, Field<UINT16>(hob, PROC_HOB_CHARACTERISTICS));

  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  // A record that cannot be added (or allocated) is skipped; the next socket still gets its own.
  (void)SmbiosAddWithStrings(smbios, r, strings, PROC_STRING_COUNT, &handle);
}

}  // namespace

EFI_STATUS BuildCacheRecords() {
  for (EFI_SMBIOS_HANDLE& h : gSmbiosState.CacheHandles) h = SMBIOS_HANDLE_NONE;
  EFI_SMBIOS_PROTOCOL* smbios = LocateSmbios();
  if (smbios == nullptr) return EFI_UNSUPPORTED;
  const UINT8 formattedLength = SmbiosAtLeast31(smbios) ? CACHE_RECORD_LENGTH_3_1 : CACHE_RECORD_LENGTH;

  for (const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&CACHE_INFO_HOB_GUID); hob != nullptr;
       hob = GetNextGuidHob(&CACHE_INFO_HOB_GUID, hob)) {
    const auto* data = static_cast<const UINT8*>(GuidHobData(hob));
    ByteReader reader(data, GuidHobDataSize(hob));
    if (reader.Size() < CACHE_HOB_FIXED_SIZE) continue;  // formatted fields beyond the HOB
    const UINT16 socket = Field<UINT16>(reader, CACHE_HOB_SOCKET);
    if (socket >= SMBIOS_MAX_SOCKETS) continue;

    // The string-set after the fixed part; a HOB that ends there (or whose set starts with its
    // terminator) carries none, and the record ends with the double NUL alone.
    UINTN setLength = 2, strings = 0;
    UINT8 firstSetByte = 0;
    const bool carriesStrings = reader.PeekAt(CACHE_HOB_FIXED_SIZE, &firstSetByte) && firstSetByte != 0;
    if (carriesStrings && !SmbiosStringSet(data, reader.Size(), CACHE_HOB_FIXED_SIZE, &setLength, &strings)) continue;
    // A socket designation that names a string the set does not hold.
    if (Field<UINT8>(reader, CACHE_RECORD_SOCKET_DESIGNATION) > strings) continue;

    auto* record = static_cast<UINT8*>(PoolAllocateZeroed(formattedLength + setLength));
    if (record == nullptr) return EFI_OUT_OF_RESOURCES;
    record[0] = SMBIOS_TYPE_CACHE_INFORMATION;
    record[1] = formattedLength;
    CopyMem(record + 4, data + 4, formattedLength - 4u);
    if (carriesStrings) CopyMem(record + formattedLength, data + CACHE_HOB_FIXED_SIZE, setLength);

    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_STATUS status = smbios->Add(smbios, nullptr, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record));
    PoolFree(record);
    if (EFI_ERROR(status)) return status;

    const UINTN level = (Field<UINT16>(reader, CACHE_HOB_CONFIGURATION) & 0x7) + 1;
    if (level <= SMBIOS_CACHE_LEVELS) gSmbiosState.CacheHandles[socket * SMBIOS_CACHE_LEVELS + level - 1] = handle;
  }
  return EFI_SUCCESS;
}

EFI_STATUS BuildProcessorRecords() {
  EFI_SMBIOS_PROTOCOL* smbios = LocateSmbios();
  if (smbios == nullptr) return EFI_UNSUPPORTED;
  for (const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&PROCESSOR_INFO_HOB_GUID); hob != nullptr;
       hob = GetNextGuidHob(&PROCESSOR_INFO_HOB_GUID, hob)) {
    ByteReader reader(static_cast<const UINT8*>(GuidHobData(hob)), GuidHobDataSize(hob));
    if (reader.Size() < PROC_HOB_STRINGS) continue;
    const UINT16 socket = Field<UINT16>(reader, PROC_HOB_SOCKET);
    if (socket >= SMBIOS_MAX_SOCKETS) continue;
    AddProcessorRecord(smbios, reader, socket);
  }
  return EFI_SUCCESS;
}
