// When each firmware image the platform can update was last updated successfully: kept in
// `LastUpdateTime` (vendor = the image type) from the capsule results, and listed for the board's
// health record as 32-byte (time, image type) entries.
#include "board/Phat.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/format/Format.h"
#include "support/frame/Frame.h"
#include "support/uefi/FirmwareManagement.h"

namespace {

constexpr CHAR16 LAST_UPDATE_TIME_NAME[] = u"LastUpdateTime";
constexpr UINT32 LAST_UPDATE_TIME_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINTN CAPSULE_NAME_PREFIX_LENGTH = 7;  // "Capsule"
constexpr UINTN CAPSULE_LAST_DIGITS_MAX = 15;

// The last capsule result index named by `CapsuleLast` ("Capsule" and hexadecimal digits), kept
// in 16 bits. Returns false when the variable is absent or holds no number.
bool LastCapsuleIndex(UINT32* last) {
  void* data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(ReadVariableAlloc(u"CapsuleLast", &EFI_CAPSULE_REPORT_GUID, &data, &size))) return false;
  // The text is read only as far as the variable holds it.
  CHAR16 digits[CAPSULE_LAST_DIGITS_MAX + 1] = {};
  ByteReader text(static_cast<const UINT8*>(data), size);
  UINTN n = 0;
  for (UINTN i = CAPSULE_NAME_PREFIX_LENGTH; n < CAPSULE_LAST_DIGITS_MAX; ++i) {
    UINT16 c = 0;
    if (!text.PeekAt(i * 2, &c) || c == 0) break;
    digits[n++] = c;
  }
  PoolFree(data);
  UINT64 value = 0;
  if (n == 0 || EFI_ERROR(StrHexToUint64(digits, &value))) return false;
  *last = static_cast<UINT16>(value);
  return true;
}

// The processing time of the highest-numbered successful firmware management capsule result for
// `imageType`. Results too short for the fields read, or of another capsule kind, are passed over.
bool LatestCapsuleTime(const EFI_GUID* imageType, EFI_TIME* time) {
  UINT32 last = 0;
  if (!LastCapsuleIndex(&last)) return false;
  bool found = false;
  // A 32-bit counter: "0 to last inclusive" ends even at last = 0xFFFF.
  for (UINT32 index = 0; index <= last; ++index) {
    CHAR16 name[16];
    PrintWide(name, sizeof name, u"%s%04X", u"Capsule", index);
    void* data = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(ReadVariableAlloc(name, &EFI_CAPSULE_REPORT_GUID, &data, &size))) continue;
    ByteReader result(static_cast<const UINT8*>(data), size);
    EFI_GUID capsule{}, updated{};
    UINT64 status = 0;
    if (size >= CAPSULE_RESULT_FMP_MIN_SIZE && result.Seek(CAPSULE_RESULT_GUID_OFFSET) &&
        result.Bytes(&capsule, sizeof capsule) && CompareGuid(&capsule, &EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID) &&
        result.PeekAt(CAPSULE_RESULT_STATUS_OFFSET, &status) && !EFI_ERROR(status) &&
        result.Seek(CAPSULE_RESULT_FMP_IMAGE_TYPE_OFFSET) && result.Bytes(&updated, sizeof updated) &&
        CompareGuid(&updated, imageType) && result.Seek(CAPSULE_RESULT_TIME_OFFSET) && result.Bytes(time, sizeof *time))
      found = true;
    PoolFree(data);
  }
  return found;
}

// Brings `LastUpdateTime` of the image type up to date (written only when it changes) and reads
// it into `time` (zero when there is none).
void UpdateAndReadLastUpdateTime(const EFI_GUID* imageType, EFI_TIME* time) {
  EFI_TIME stored{};
  UINTN size = sizeof stored;
  const bool have = !EFI_ERROR(gFrame.RuntimeServices->GetVariable(LAST_UPDATE_TIME_NAME, imageType, nullptr, &size,
                                                                    &stored)) &&
                    size == sizeof stored;
  EFI_TIME latest{};
  if (LatestCapsuleTime(imageType, &latest) && (!have || CompareMem(&latest, &stored, sizeof stored) != 0)) {
    // A failed write leaves the stored time; the entry shows what the variable holds.
    if (!EFI_ERROR(gFrame.RuntimeServices->SetVariable(LAST_UPDATE_TIME_NAME, imageType, LAST_UPDATE_TIME_ATTRIBUTES,
                                                      sizeof latest, &latest))) {
      *time = latest;
      return;
    }
  }
  *time = have ? stored : EFI_TIME{};
}

}  // namespace

EFI_STATUS CollectFirmwareUpdateTimes(UINT8** list, UINT32* size) {
  *list = nullptr;
  *size = 0;
  UINTN handleCount = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = gFrame.BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID,
                                                              nullptr, &handleCount, &handles);
  if (EFI_ERROR(status)) return status;
  if (handles == nullptr || handleCount == 0) {
    if (handles != nullptr) PoolFree(handles);
    return EFI_NOT_FOUND;
  }
  auto* entries = static_cast<UINT8*>(PoolAllocateZeroed(handleCount * FIRMWARE_UPDATE_ENTRY_SIZE));
  if (entries == nullptr) {
    PoolFree(handles);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 count = 0;
  EFI_STATUS skipped = EFI_NOT_FOUND;
  for (UINTN i = 0; i < handleCount; ++i) {
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = nullptr;
    status = gFrame.BootServices->HandleProtocol(handles[i], &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID,
                                                 reinterpret_cast<void**>(&fmp));
    if (EFI_ERROR(status) || fmp == nullptr) {
      skipped = EFI_ERROR(status) ? status : EFI_NOT_FOUND;
      continue;
    }
    UINTN infoSize = 0;
    UINT32 descriptorVersion = 0, packageVersion = 0;
    UINT8 descriptorCount = 0;
    UINTN descriptorSize = 0;
    CHAR16* packageName = nullptr;
    status = fmp->GetImageInfo(fmp, &infoSize, nullptr, &descriptorVersion, &descriptorCount, &descriptorSize,
                               &packageVersion, &packageName);
    if (status != EFI_BUFFER_TOO_SMALL || infoSize == 0) {
      skipped = EFI_ERROR(status) ? status : EFI_UNSUPPORTED;
      continue;
    }
    void* info = PoolAllocateZeroed(infoSize);
    if (info == nullptr) {
      PoolFree(entries);
      PoolFree(handles);
      return EFI_OUT_OF_RESOURCES;
    }
    packageName = nullptr;
    status = fmp->GetImageInfo(fmp, &infoSize, static_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR*>(info), &descriptorVersion,
                               &descriptorCount, &descriptorSize, &packageVersion, &packageName);
    EFI_GUID imageType{};
    ByteReader descriptors(static_cast<const UINT8*>(info), infoSize);
    if (EFI_ERROR(status) || descriptorCount == 0 || !descriptors.Seek(FMP_DESCRIPTOR_IMAGE_TYPE_OFFSET) ||
        !descriptors.Bytes(&imageType, sizeof imageType)) {
      skipped = EFI_ERROR(status) ? status : EFI_NOT_FOUND;
    } else {
      EFI_TIME time{};
      UpdateAndReadLastUpdateTime(&imageType, &time);
      UINT8* entry = entries + count * FIRMWARE_UPDATE_ENTRY_SIZE;
      CopyMem(entry, &time, sizeof time);
      CopyMem(entry + sizeof time, &imageType, sizeof imageType);
      ++count;
    }
    if (packageName != nullptr) PoolFree(packageName);
    PoolFree(info);
  }
  PoolFree(handles);
  if (count == 0) {
    PoolFree(entries);
    return skipped;
  }
  *list = entries;
  *size = count * FIRMWARE_UPDATE_ENTRY_SIZE;
  return EFI_SUCCESS;
}
