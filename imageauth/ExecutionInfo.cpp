// The image execution information table: what Secure Boot found for each judged image. The table
// is one runtime-services pool block, replaced by a larger copy for every new entry. The driver
// builds only on the table it installed itself; a table another component installed under the
// same GUID is neither read nor written.
#include "imageauth/PublishedTables.h"
#include "imageauth/VerifyState.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"

namespace {

constexpr UINTN END_NODE_SIZE = sizeof(EFI_DEVICE_PATH_PROTOCOL);

UINTN NameSize(const CHAR16* name) {
  if (name == nullptr) return sizeof(CHAR16);
  UINTN length = 0;
  while (name[length] != 0) ++length;
  return (length + 1) * sizeof(CHAR16);
}

void WriteU32(UINT8* at, UINT32 value) { CopyMem(at, &value, sizeof value); }

// True when the entry at `entry` (InfoSize `infoSize`, inside `table`) records the same name and
// the same first signature as the new record.
bool SameRecord(const ByteReader& table, UINTN entry, UINT32 infoSize, const CHAR16* name, UINTN nameSize,
                UINTN devicePathSize, const UINT8* signature, UINT32 signatureSize) {
  if (infoSize <= nameSize + IMAGE_EXECUTION_INFO_HEADER_SIZE) return false;
  if (static_cast<UINT64>(infoSize) <
      static_cast<UINT64>(nameSize) + devicePathSize + IMAGE_EXECUTION_INFO_HEADER_SIZE +
          SIGNATURE_LIST_HEADER_SIZE + signatureSize)
    return false;
  ByteReader stored = table.Sub(entry, infoSize);
  if (stored.Size() != infoSize) return false;
  if (CompareMem(stored.Data() + IMAGE_EXECUTION_INFO_HEADER_SIZE, name, nameSize) != 0) return false;
  const UINT8* list = stored.Data() + IMAGE_EXECUTION_INFO_HEADER_SIZE + nameSize + devicePathSize;
  return CompareMem(list, signature, sizeof(EFI_GUID)) == 0 &&
         CompareMem(list + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET, signature + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET,
                    sizeof(UINT32)) == 0 &&
         CompareMem(list + SIGNATURE_LIST_HEADER_SIZE, signature + SIGNATURE_LIST_HEADER_SIZE, signatureSize) == 0;
}

}  // namespace

UINTN DevicePathNodesSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return 0;
  UINTN size = 0;
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  for (;;) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + size);
    if (IsDevicePathEnd(node) || node->Type == 0) return size;
    UINT16 length = DevicePathNodeLength(node);
    if (length < END_NODE_SIZE) return size;
    size += length;
  }
}

void AddImageExecutionRecord(UINT32 action, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* devicePath,
                             const void* signature, UINTN signatureSize) {
  if (devicePath == nullptr) return;
  const UINTN nameSize = NameSize(name);
  const UINTN nodesSize = DevicePathNodesSize(devicePath);
  const UINTN devicePathSize = nodesSize + END_NODE_SIZE;
  if (signature == nullptr) signatureSize = 0;
  const UINT64 infoSize64 = static_cast<UINT64>(IMAGE_EXECUTION_INFO_HEADER_SIZE) + nameSize + devicePathSize + signatureSize;
  if (infoSize64 > 0xFFFFFFFF) return;

  ByteReader old(static_cast<const UINT8*>(gVerify.ExecutionInfoTable), gVerify.ExecutionInfoSize);
  UINT64 count = 0;
  if (gVerify.ExecutionInfoTable != nullptr && !old.U64(&count)) return;

  if (name != nullptr && signature != nullptr && signatureSize >= SIGNATURE_LIST_HEADER_SIZE) {
    UINT32 listSignatureSize;
    CopyMem(&listSignatureSize, static_cast<const UINT8*>(signature) + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET,
            sizeof listSignatureSize);
    if (static_cast<UINT64>(listSignatureSize) + SIGNATURE_LIST_HEADER_SIZE <= signatureSize) {
      UINTN entry = IMAGE_EXECUTION_TABLE_HEADER_SIZE;
      for (UINT64 i = 0; i < count; ++i) {
        UINT32 entryInfoSize;
        if (!old.PeekAt(entry + 4, &entryInfoSize) || entryInfoSize == 0) break;
        if (SameRecord(old, entry, entryInfoSize, name, nameSize, devicePathSize,
                       static_cast<const UINT8*>(signature), listSignatureSize))
          return;
        entry += entryInfoSize;
      }
    }
  }

  const UINTN oldSize = gVerify.ExecutionInfoTable != nullptr ? gVerify.ExecutionInfoSize : IMAGE_EXECUTION_TABLE_HEADER_SIZE;
  const UINTN newSize = oldSize + static_cast<UINTN>(infoSize64);
  void* block = nullptr;
  if (EFI_ERROR(gFrame.BootServices->AllocatePool(EfiRuntimeServicesData, newSize, &block)) || block == nullptr) return;
  auto* table = static_cast<UINT8*>(block);
  if (gVerify.ExecutionInfoTable != nullptr) CopyMem(table, gVerify.ExecutionInfoTable, oldSize);
  count += 1;
  CopyMem(table, &count, sizeof count);
  UINT8* entry = table + oldSize;
  WriteU32(entry, action);
  WriteU32(entry + 4, static_cast<UINT32>(infoSize64));
  entry += IMAGE_EXECUTION_INFO_HEADER_SIZE;
  if (name != nullptr) {
    CopyMem(entry, name, nameSize);
  } else {
    entry[0] = entry[1] = 0;
  }
  entry += nameSize;
  CopyMem(entry, devicePath, nodesSize);
  entry[nodesSize] = END_DEVICE_PATH_TYPE;
  entry[nodesSize + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  entry[nodesSize + 2] = END_NODE_SIZE;
  entry[nodesSize + 3] = 0;
  entry += devicePathSize;
  if (signatureSize != 0) CopyMem(entry, signature, signatureSize);

  if (EFI_ERROR(gFrame.BootServices->InstallConfigurationTable(&EFI_IMAGE_SECURITY_DATABASE_GUID, table))) {
    PoolFree(table);
    return;
  }
  if (gVerify.ExecutionInfoTable != nullptr) PoolFree(gVerify.ExecutionInfoTable);
  gVerify.ExecutionInfoTable = table;
  gVerify.ExecutionInfoSize = newSize;
}

EFI_STATUS CreateSignatureList(const void* data, UINTN dataSize, const EFI_GUID* type, void** list, UINTN* listSize) {
  *list = nullptr;
  *listSize = 0;
  const UINT64 size = static_cast<UINT64>(dataSize) + SIGNATURE_LIST_HEADER_SIZE + SIGNATURE_DATA_OWNER_SIZE;
  if (dataSize > 0xFFFFFFFF || size > 0xFFFFFFFF) return EFI_INVALID_PARAMETER;
  auto* block = static_cast<UINT8*>(PoolAllocateZeroed(size));
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(block, type, sizeof(EFI_GUID));
  WriteU32(block + SIGNATURE_LIST_LIST_SIZE_OFFSET, static_cast<UINT32>(size));
  WriteU32(block + SIGNATURE_LIST_HEADER_SIZE_OFFSET, 0);
  WriteU32(block + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET, static_cast<UINT32>(dataSize + SIGNATURE_DATA_OWNER_SIZE));
  CopyMem(block + SIGNATURE_LIST_HEADER_SIZE + SIGNATURE_DATA_OWNER_SIZE, data, dataSize);
  *list = block;
  *listSize = size;
  return EFI_SUCCESS;
}

void RecordCertificateList(const void* list, UINTN listSize, UINT32 action, const CHAR16* name,
                           const EFI_DEVICE_PATH_PROTOCOL* devicePath) {
  ByteReader records(static_cast<const UINT8*>(list), listSize);
  UINT8 count;
  if (!records.U8(&count)) return;
  for (UINT8 i = 0; i < count; ++i) {
    UINT32 length;
    UINT64 address;
    if (records.Remaining() < CERTIFICATE_LIST_RECORD_SIZE || !records.U32(&length) || !records.U64(&address)) return;
    void* signature = nullptr;
    UINTN signatureSize = 0;
    if (EFI_ERROR(CreateSignatureList(reinterpret_cast<const void*>(address), length, &EFI_CERT_X509_GUID, &signature,
                                      &signatureSize)))
      continue;
    AddImageExecutionRecord(action, name, devicePath, signature, signatureSize);
    PoolFree(signature);
  }
}
