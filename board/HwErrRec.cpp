// Hardware error records: every unhealthy health record of the table is also kept as a UEFI
// hardware error record ("HwErrRecNNNN"), one informational CPER section holding the record's
// header and device path. Device records are written while the table is built; the board's own
// record, whose verdict is known only when boot services end, from memory reserved at the build.
#include "board/BoardParts.h"
#include "board/Phat.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/format/Format.h"
#include "support/frame/Frame.h"
#include "support/uefi/Cper.h"

namespace {

// SMBIOS entry points in the configuration table.
constexpr EFI_GUID SMBIOS3_TABLE_GUID = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
constexpr EFI_GUID SMBIOS_TABLE_GUID = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr UINT8 SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr UINT8 SMBIOS_TYPE_END_OF_TABLE = 127;
constexpr UINT8 SMBIOS_SYSTEM_UUID_OFFSET = 8;
constexpr UINT8 SMBIOS_SYSTEM_INFORMATION_MIN_LENGTH = 0x19;

UINT8 Bcd(UINTN value) {
  value %= 100;
  return static_cast<UINT8>(((value / 10) << 4) | (value % 10));
}

// The system UUID of the first SMBIOS type-1 structure. The walk stops at a structure header
// shorter than 4 bytes, a string set without its double NUL, the end-of-table structure or the
// table's end.
bool SystemUuid(EFI_GUID* uuid) {
  void* entry = nullptr;
  UINT64 address = 0;
  UINT64 size = 0;
  if (!EFI_ERROR(GetConfigurationTable(&SMBIOS3_TABLE_GUID, &entry))) {
    ByteReader ep(static_cast<const UINT8*>(entry), 24);
    UINT32 maximum = 0;
    if (!ep.PeekAt(12, &maximum) || !ep.PeekAt(16, &address)) return false;
    size = maximum;
  } else if (!EFI_ERROR(GetConfigurationTable(&SMBIOS_TABLE_GUID, &entry))) {
    ByteReader ep(static_cast<const UINT8*>(entry), 31);
    UINT16 length = 0;
    UINT32 address32 = 0;
    if (!ep.PeekAt(22, &length) || !ep.PeekAt(24, &address32)) return false;
    address = address32;
    size = length;
  } else {
    return false;
  }
  if (address == 0) return false;
  ByteReader table(reinterpret_cast<const UINT8*>(static_cast<UINTN>(address)), size);
  UINTN at = 0;
  for (;;) {
    UINT8 type = 0, length = 0;
    if (!table.PeekAt(at, &type) || !table.PeekAt(at + 1, &length) || length < 4 || !table.Covers(at, length)) return false;
    if (type == SMBIOS_TYPE_END_OF_TABLE) return false;
    // The first system information structure decides, long enough to hold the UUID or not.
    if (type == SMBIOS_TYPE_SYSTEM_INFORMATION) {
      if (length < SMBIOS_SYSTEM_INFORMATION_MIN_LENGTH) return false;
      ByteReader s = table.Sub(at + SMBIOS_SYSTEM_UUID_OFFSET, sizeof(EFI_GUID));
      return s.Bytes(uuid, sizeof *uuid);
    }
    // The string set ends with two NULs (two NULs right away when it is empty).
    UINTN p = at + length;
    for (;;) {
      UINT16 pair = 0;
      if (!table.PeekAt(p, &pair)) return false;
      if (pair == 0) break;
      ++p;
    }
    at = p + 2;
  }
}

void ReleaseBuffer(UINT8* buffer) {
  if (buffer == gPhat.HealthErrorRecordReserve) {
    // The reserve is used once. At exit boot services nothing is freed: it is only forgotten.
    if (!gPhat.ExitingBootServices) PoolFree(buffer);
    gPhat.HealthErrorRecordReserve = nullptr;
    gPhat.ReserveSize = 0;
  } else {
    PoolFree(buffer);
  }
}

UINT16 Read16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }

}  // namespace

void ErrorRecordName(CHAR16 (&name)[16], UINT32 index) {
  PrintWide(name, sizeof name, u"%s%04X", ERROR_RECORD_PREFIX, index);
}

EFI_STATUS BuildErrorRecordTemplate(UINT8* record) {
  EFI_COMMON_ERROR_RECORD_HEADER header{};
  header.SignatureStart = CPER_SIGNATURE_START;
  header.Revision = CPER_RECORD_REVISION;
  header.SignatureEnd = CPER_SIGNATURE_END;
  header.SectionCount = 1;
  header.ErrorSeverity = CPER_SEVERITY_INFORMATIONAL;
  EFI_TIME now{};
  if (gFrame.RuntimeServices != nullptr && gFrame.RuntimeServices->GetTime != nullptr &&
      !EFI_ERROR(gFrame.RuntimeServices->GetTime(&now, nullptr))) {
    header.TimeStamp = {Bcd(now.Second), Bcd(now.Minute), Bcd(now.Hour), 0,
                        Bcd(now.Day),    Bcd(now.Month),  Bcd(now.Year % 100), Bcd(now.Year / 100)};
    header.ValidationBits |= CPER_VALID_TIME_STAMP;
  }
  EFI_GUID uuid{};
  if (SystemUuid(&uuid)) {
    header.PlatformID = uuid;
    header.ValidationBits |= CPER_VALID_PLATFORM_ID;
  }
  header.CreatorID = PhatErrorRecordCreator;
  header.NotificationType = EFI_EVENT_NOTIFICATION_TYPE_BOOT_GUID;
  EFI_ERROR_SECTION_DESCRIPTOR section{};
  section.SectionOffset = ERROR_RECORD_TEMPLATE_SIZE;
  section.Revision = CPER_SECTION_REVISION;
  section.SectionFlags = CPER_SECTION_FLAGS_PRIMARY;
  section.Severity = CPER_SEVERITY_INFORMATIONAL;
  CopyMem(record, &header, sizeof header);
  CopyMem(record + sizeof header, &section, sizeof section);
  return EFI_SUCCESS;
}

EFI_STATUS FindFreeErrorRecordIndex(UINT16* index) {
  if (gFrame.RuntimeServices == nullptr || gFrame.RuntimeServices->GetVariable == nullptr) return EFI_DEVICE_ERROR;
  EFI_STATUS last = EFI_NOT_FOUND;
  for (UINT32 i = 0; i <= 0xFFFF; ++i) {
    CHAR16 name[16];
    ErrorRecordName(name, i);
    UINTN size = 0;
    last = gFrame.RuntimeServices->GetVariable(name, &EFI_HARDWARE_ERROR_VARIABLE_GUID, nullptr, &size, nullptr);
    if (last == EFI_NOT_FOUND) {
      *index = static_cast<UINT16>(i);
      return EFI_SUCCESS;
    }
  }
  return last == EFI_BUFFER_TOO_SMALL ? EFI_OUT_OF_RESOURCES : last;
}

EFI_STATUS DeleteStaleHealthErrorRecords() {
  for (UINT32 i = 0; i <= 0xFFFF; ++i) {
    CHAR16 name[16];
    ErrorRecordName(name, i);
    void* data = nullptr;
    UINTN size = 0;
    const EFI_STATUS status = ReadVariableAlloc(name, &EFI_HARDWARE_ERROR_VARIABLE_GUID, &data, &size);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    if (data == nullptr) return EFI_SUCCESS;
    // Only a record this driver wrote: a CPER record long enough to carry its creator.
    ByteReader record(static_cast<const UINT8*>(data), size);
    UINT32 signature = 0;
    EFI_GUID creator{};
    const bool ours = record.PeekAt(0, &signature) && signature == CPER_SIGNATURE_START &&
                      record.Seek(CPER_CREATOR_ID_OFFSET) && record.Bytes(&creator, sizeof creator) &&
                      CompareGuid(&creator, &PhatErrorRecordCreator);
    PoolFree(data);
    if (ours) {
      const EFI_STATUS deleted =
          gFrame.RuntimeServices->SetVariable(name, &EFI_HARDWARE_ERROR_VARIABLE_GUID, ERROR_RECORD_ATTRIBUTES, 0, nullptr);
      if (EFI_ERROR(deleted)) return deleted;
    }
  }
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS WriteRecords(UINT8* table) {
  if (table == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 templ[ERROR_RECORD_TEMPLATE_SIZE];
  (void)BuildErrorRecordTemplate(templ);
  UINT32 length = 0;
  if (!ByteReader(table, PHAT_HEADER_SIZE).PeekAt(4, &length) || length < 41) return EFI_INVALID_PARAMETER;
  if (length == 41) return EFI_SUCCESS;
  for (UINT32 at = PHAT_HEADER_SIZE; at - PHAT_HEADER_SIZE < length - 41;) {
    UINT8* record = table + at;
    const UINT16 type = Read16(record);
    const UINT16 recordLength = Read16(record + 2);
    if (recordLength <= 5 || recordLength > length - at) return EFI_INVALID_PARAMETER;
    at += recordLength;
    if (type != PHAT_RECORD_HEALTH || recordLength < PHAT_HEALTH_HEADER_SIZE) continue;
    EFI_GUID signature;
    CopyMem(&signature, record + PHAT_HEALTH_SIGNATURE, sizeof signature);
    const UINT32 dataOffset = AcpiRead32(record, PHAT_HEALTH_DATA_OFFSET);
    // The device path runs to the device-specific data, or to the record's end when it has none.
    const UINT32 pathEnd = dataOffset != 0 ? dataOffset : recordLength;
    if (pathEnd < PHAT_HEALTH_HEADER_SIZE || pathEnd > recordLength) continue;
    const UINT32 size = ERROR_RECORD_TEMPLATE_SIZE + pathEnd;
    const bool board = CompareGuid(&signature, &BoardBootHealthInfoType);
    if (gPhat.FirstPass && board) {
      if (gPhat.HealthErrorRecordReserve == nullptr) {
        // Runtime-services data: it is used at exit boot services and its pointer converted at
        // the virtual address change.
        void* reserve = nullptr;
        if (EFI_ERROR(gFrame.BootServices->AllocatePool(EfiRuntimeServicesData, size, &reserve))) return EFI_OUT_OF_RESOURCES;
        ZeroMem(reserve, size);
        gPhat.HealthErrorRecordReserve = static_cast<UINT8*>(reserve);
        gPhat.ReserveSize = size;
      }
      continue;
    }
    if (record[PHAT_HEALTH_AM_HEALTHY] != 0) continue;
    // At exit boot services only the board's record is written. A rebuild writes the devices'
    // records again too: the stale deletion before it took them away.
    if (gPhat.ExitingBootServices && !board) continue;
    UINT64 maxStorage = 0, remaining = 0, maxSize = 0;
    EFI_STATUS status = gFrame.RuntimeServices->QueryVariableInfo(ERROR_RECORD_ATTRIBUTES, &maxStorage, &remaining, &maxSize);
    if (EFI_ERROR(status)) return status;
    if (size > maxSize) return EFI_INVALID_PARAMETER;
    UINT8* buffer = nullptr;
    if (!board) {
      buffer = static_cast<UINT8*>(PoolAllocateZeroed(size));
    } else if (gPhat.ReserveSize >= size) {
      buffer = gPhat.HealthErrorRecordReserve;
    }
    if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    UINT16 index = 0;
    status = FindFreeErrorRecordIndex(&index);
    if (EFI_ERROR(status)) {
      ReleaseBuffer(buffer);
      return status;
    }
    CopyMem(buffer, templ, ERROR_RECORD_TEMPLATE_SIZE);
    auto* header = reinterpret_cast<EFI_COMMON_ERROR_RECORD_HEADER*>(buffer);
    auto* section = reinterpret_cast<EFI_ERROR_SECTION_DESCRIPTOR*>(buffer + sizeof(EFI_COMMON_ERROR_RECORD_HEADER));
    header->RecordID = index;
    header->RecordLength = size;
    section->SectionLength = pathEnd;
    section->SectionType = signature;
    // The section: the health record's header without its type, reserved widened to 4 bytes,
    // then its device path text.
    UINT8* body = buffer + ERROR_RECORD_TEMPLATE_SIZE;
    ZeroMem(body, pathEnd);
    CopyMem(body, record + 2, 3);  // length, revision
    body[7] = record[PHAT_HEALTH_AM_HEALTHY];
    CopyMem(body + 8, record + PHAT_HEALTH_SIGNATURE, sizeof(EFI_GUID));
    CopyMem(body + 24, record + PHAT_HEALTH_DATA_OFFSET, 4);
    CopyMem(body + PHAT_HEALTH_HEADER_SIZE, record + PHAT_HEALTH_HEADER_SIZE, pathEnd - PHAT_HEALTH_HEADER_SIZE);
    CHAR16 name[16];
    ErrorRecordName(name, index);
    status = gFrame.RuntimeServices->SetVariable(name, &EFI_HARDWARE_ERROR_VARIABLE_GUID, ERROR_RECORD_ATTRIBUTES, size,
                                                 buffer);
    ReleaseBuffer(buffer);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS WriteHealthErrorRecords(UINT8* table) {
  const EFI_STATUS status = WriteRecords(table);
  gPhat.FirstPass = FALSE;
  return status;
}

void EFIAPI ConvertErrorRecordPointer(EFI_EVENT, void*) {
  if (gPhat.HealthErrorRecordReserve != nullptr)
    (void)gFrame.RuntimeServices->ConvertPointer(0, reinterpret_cast<void**>(&gPhat.HealthErrorRecordReserve));
}
