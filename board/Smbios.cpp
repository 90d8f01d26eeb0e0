// SMBIOS structure conventions shared by the board's records, the structures the earlier boot
// phase hands over in SmbiosRecordHob, and the seam entry points of the start-up sequence.
#include "board/BoardParts.h"
#include "board/SmbiosRecords.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"

SmbiosState gSmbiosState = {};

void SmbiosStateReset() {
  gSmbiosState = SmbiosState{};
  for (EFI_SMBIOS_HANDLE& h : gSmbiosState.CacheHandles) h = SMBIOS_HANDLE_NONE;
  for (FviVersion& v : gSmbiosState.Fvi) v = FVI_VERSION_UNKNOWN;
}

EFI_SMBIOS_PROTOCOL* LocateSmbios() {
  void* smbios = nullptr;
  if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &smbios))) return nullptr;
  return static_cast<EFI_SMBIOS_PROTOCOL*>(smbios);
}

bool SmbiosAtLeast31(const EFI_SMBIOS_PROTOCOL* smbios) {
  return smbios->MajorVersion > 3 || (smbios->MajorVersion == 3 && smbios->MinorVersion >= 1);
}

namespace {
// Strings longer than this are not SMBIOS strings; the bound keeps every length finite.
constexpr UINTN SMBIOS_STRING_BOUND = 0xFFFF;

UINTN StringLength(const CHAR8* s) { return s == nullptr ? 0 : AsciiStrnLen(s, SMBIOS_STRING_BOUND); }
}  // namespace

void SmbiosStringNumbers(const CHAR8* const* strings, UINTN count, UINT8* numbers) {
  UINT8 next = 1;
  for (UINTN i = 0; i < count; ++i) numbers[i] = StringLength(strings[i]) != 0 ? next++ : 0;
}

EFI_STATUS SmbiosAddWithStrings(EFI_SMBIOS_PROTOCOL* smbios, const UINT8* formatted, const CHAR8* const* strings,
                                UINTN count, EFI_SMBIOS_HANDLE* handle) {
  const UINTN formattedLength = formatted[1];
  UINTN size = formattedLength;
  bool any = false;
  for (UINTN i = 0; i < count; ++i) {
    UINTN length = StringLength(strings[i]);
    if (length == 0) continue;
    size += length + 1;
    any = true;
  }
  // The string-set ends with one more NUL; a structure without strings ends with two.
  size += any ? 1 : 2;

  auto* record = static_cast<UINT8*>(PoolAllocateZeroed(size));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(record, formatted, formattedLength);
  UINTN at = formattedLength;
  for (UINTN i = 0; i < count; ++i) {
    UINTN length = StringLength(strings[i]);
    if (length == 0) continue;
    AsciiStrCpyS(reinterpret_cast<CHAR8*>(record + at), size - at, strings[i]);
    at += length + 1;
  }
  *handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_STATUS status = smbios->Add(smbios, nullptr, handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record));
  PoolFree(record);
  return status;
}

bool SmbiosStringSet(const UINT8* bytes, UINTN size, UINTN offset, UINTN* length, UINTN* strings) {
  ByteReader reader(bytes, size);
  if (!reader.Seek(offset)) return false;
  UINT8 first = 0, second = 0;
  if (!reader.PeekAt(offset, &first)) return false;
  if (first == 0) {
    // No strings: the double NUL alone (a set cannot start with an empty string).
    if (!reader.PeekAt(offset + 1, &second) || second != 0) return false;
    *length = 2;
    *strings = 0;
    return true;
  }
  UINTN count = 0;
  for (UINTN at = offset;; ++at) {
    UINT8 byte = 0;
    if (!reader.PeekAt(at, &byte)) return false;
    if (byte != 0) continue;
    ++count;
    UINT8 next = 0;
    if (!reader.PeekAt(at + 1, &next)) return false;
    if (next == 0) {
      *length = at + 2 - offset;
      *strings = count;
      return true;
    }
  }
}

UINTN AddHobStructures() {
  EFI_SMBIOS_PROTOCOL* smbios = LocateSmbios();
  if (smbios == nullptr) return 0;
  UINTN added = 0;
  for (const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&SMBIOS_RECORD_HOB_GUID); hob != nullptr;
       hob = GetNextGuidHob(&SMBIOS_RECORD_HOB_GUID, hob)) {
    const auto* data = static_cast<const UINT8*>(GuidHobData(hob));
    const UINTN size = GuidHobDataSize(hob);
    ByteReader reader(data, size);
    // The structure is outside data: its formatted area and its whole string-set must lie
    // inside the HOB, or it is not added.
    UINT8 formattedLength = 0;
    if (!reader.PeekAt(1, &formattedLength) || formattedLength < sizeof(EFI_SMBIOS_TABLE_HEADER) ||
        formattedLength > size)
      continue;
    UINTN setLength = 0, strings = 0;
    if (!SmbiosStringSet(data, size, formattedLength, &setLength, &strings)) continue;
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    auto* record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(const_cast<UINT8*>(data));
    if (!EFI_ERROR(smbios->Add(smbios, nullptr, &handle, record))) ++added;
  }
  return added;
}

void AddSmbiosHobStructures() { AddHobStructures(); }
void BuildSmbiosCacheRecords() { BuildCacheRecords(); }
void BuildSmbiosProcessorRecords() { BuildProcessorRecords(); }
