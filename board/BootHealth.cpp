// Boot-time health: when boot services end, this boot's OS loader start time is folded into the
// running average kept in `MotherBoardHealth`, written into the board's record of the installed
// PHAT, and a boot more than 50 % slower than the boots before it marks that record unhealthy;
// its hardware error record is then written from the memory reserved at the table build. This
// runs at TPL_HIGH_LEVEL inside ExitBootServices: no boot service is called, nothing allocated.
#include "board/BoardParts.h"
#include "board/Phat.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"

namespace {

constexpr UINT32 FBPT_SIGNATURE = Signature32('F', 'B', 'P', 'T');
constexpr UINT16 FPDT_BASIC_BOOT_POINTER_RECORD = 0;
constexpr UINTN FPDT_POINTER_RECORD_LENGTH = 16;
constexpr UINTN FBPT_OS_LOADER_START_OFFSET = 32;
// Above this an average times 50 would overflow: such a boot counts as unhealthy.
constexpr UINT64 BOOT_AVERAGE_JUDGE_MAX = 0x051EB851EB851EB8ULL;

// The table's length from its header, or 0.
UINT32 TableLength(const UINT8* table) {
  UINT32 length = 0;
  return ByteReader(table, PHAT_HEADER_SIZE).PeekAt(4, &length) ? length : 0;
}

// T: when this boot started the OS loader.
bool OsLoaderStart(const UINT8* fbpt, UINT64* start) {
  UINT32 length = 0;
  if (fbpt == nullptr || !ByteReader(fbpt, 8).PeekAt(4, &length)) return false;
  return ByteReader(fbpt, length).PeekAt(FBPT_OS_LOADER_START_OFFSET, start);
}

}  // namespace

const UINT8* BasicBootPerformanceTable(const UINT8* fpdt) {
  const UINT32 length = TableLength(fpdt);
  if (length < PHAT_HEADER_SIZE) return nullptr;
  ByteReader table(fpdt, length);
  // Performance records: type (2), length (1), revision (1), then the record's fields.
  for (UINTN at = PHAT_HEADER_SIZE;;) {
    UINT16 type = 0;
    UINT8 recordLength = 0;
    if (!table.PeekAt(at, &type) || !table.PeekAt(at + 2, &recordLength) || recordLength < 4 ||
        !table.Covers(at, recordLength))
      return nullptr;
    UINT64 address = 0;
    if (type == FPDT_BASIC_BOOT_POINTER_RECORD && recordLength >= FPDT_POINTER_RECORD_LENGTH &&
        table.PeekAt(at + 8, &address) && address != 0) {
      const auto* fbpt = reinterpret_cast<const UINT8*>(static_cast<UINTN>(address));
      UINT32 signature = 0;
      if (ByteReader(fbpt, 4).PeekAt(0, &signature) && signature == FBPT_SIGNATURE) return fbpt;
    }
    at += recordLength;
  }
}

EFI_STATUS UpdateBootTimeAverage(BootHealthRecord* record, const UINT8* fbpt) {
  UINT64 t = 0;
  if (!OsLoaderStart(fbpt, &t)) return EFI_INVALID_PARAMETER;
  const UINT64 n = record->Count;
  const UINT64 max = ~0ULL;
  if (n != 0 && (record->Average >= max / n || record->Average * n > max - t)) return EFI_INVALID_PARAMETER;
  record->Average = (n * record->Average + t) / (n + 1);
  // After 65,535 boots the count wraps to 0 and the next boot starts the average afresh.
  record->Count = static_cast<UINT16>(n + 1);
  return gFrame.RuntimeServices->SetVariable(MOTHER_BOARD_HEALTH_NAME, &MotherBoardHealthGuid,
                                             MOTHER_BOARD_HEALTH_ATTRIBUTES, sizeof *record, record);
}

void UpdateBoardHealthRecord(UINT8* table, const UINT8* fbpt, const BootHealthRecord* record,
                             const BootHealthRecord* before) {
  const UINT32 length = TableLength(table);
  UINT64 t = 0;
  if (length <= 41 || !OsLoaderStart(fbpt, &t)) return;
  ByteReader reader(table, length);
  UINT8* board = nullptr;
  UINT16 boardLength = 0;
  for (UINT32 at = PHAT_HEADER_SIZE; at - PHAT_HEADER_SIZE < length - 41;) {
    UINT16 type = 0, recordLength = 0;
    if (!reader.PeekAt(at, &type) || !reader.PeekAt(at + 2, &recordLength) || recordLength <= 5 ||
        !reader.Covers(at, recordLength))
      return;
    EFI_GUID signature{};
    ByteReader fields = reader.Sub(at + PHAT_HEALTH_SIGNATURE, sizeof signature);
    if (type == PHAT_RECORD_HEALTH && recordLength >= PHAT_HEALTH_HEADER_SIZE && fields.Bytes(&signature, sizeof signature) &&
        CompareGuid(&signature, &BoardBootHealthInfoType)) {
      board = table + at;
      boardLength = recordLength;
      break;
    }
    at += recordLength;
  }
  if (board == nullptr) return;
  const UINT32 data = AcpiRead32(board, PHAT_HEALTH_DATA_OFFSET);
  if (data == 0 || data > boardLength || boardLength - data < BOOT_HEALTH_FIELDS_SIZE) return;
  UINT8* fields = board + data + 1;
  AcpiWrite64(fields, 0, record->Average);
  AcpiWrite64(fields, 8, t);
  fields[16] = static_cast<UINT8>(record->Count);
  fields[17] = static_cast<UINT8>(record->Count >> 8);
  // This boot is judged against the boots before it; the first boot of a count has none.
  if (before->Count != 0) {
    const UINT64 average = before->Average;
    if (average > BOOT_AVERAGE_JUDGE_MAX || t > average + (average * 50) / 100) board[PHAT_HEALTH_AM_HEALTHY] = 0;
  }
  table[ACPI_HEADER_CHECKSUM_OFFSET] = 0;
  table[ACPI_HEADER_CHECKSUM_OFFSET] = static_cast<UINT8>(0 - AcpiByteSum(table, length));
}

EFI_STATUS EFIAPI PhatStatusCodeListener(UINT32 CodeType, UINT32 Value, UINT32, EFI_GUID*, void*) {
  if ((CodeType & EFI_STATUS_CODE_TYPE_MASK) != EFI_PROGRESS_CODE) return EFI_UNSUPPORTED;
  if (Value == EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT) return EFI_SUCCESS;
  if (Value != EFI_SW_BS_PC_EXIT_BOOT_SERVICES) return EFI_UNSUPPORTED;
  // Without a table build there is no reserve and nothing of ours to patch; a first pass here
  // would allocate at TPL_HIGH_LEVEL.
  if (gPhat.FirstPass) return EFI_NOT_READY;
  gPhat.ExitingBootServices = TRUE;
  UINT8* phat = nullptr;
  // The table protocol was looked up at the build; the root is found without a boot service.
  if (UINT8* root = gPhat.AcpiTable != nullptr ? RootSystemTableFromConfiguration() : nullptr) {
    phat = FindTableInRoot(root, PHAT_SIGNATURE);
    const UINT8* fpdt = FindTableInRoot(root, FPDT_SIGNATURE);
    if (phat != nullptr && fpdt != nullptr) {
      const UINT8* fbpt = BasicBootPerformanceTable(fpdt);
      BootHealthRecord record{};
      UINTN size = sizeof record;
      if (!EFI_ERROR(gFrame.RuntimeServices->GetVariable(MOTHER_BOARD_HEALTH_NAME, &MotherBoardHealthGuid, nullptr,
                                                         &size, &record)) &&
          size == sizeof record) {
        const BootHealthRecord before = record;
        if (!EFI_ERROR(UpdateBootTimeAverage(&record, fbpt)) && TableLength(phat) > PHAT_HEADER_SIZE)
          UpdateBoardHealthRecord(phat, fbpt, &record, &before);
      }
    }
  }
  const EFI_STATUS status = WriteHealthErrorRecords(phat);
  if (gPhat.StatusCodeHandler != nullptr) (void)gPhat.StatusCodeHandler->Unregister(PhatStatusCodeListener);
  gPhat.ExitingBootServices = FALSE;
  return status;
}
