#include "board/DebugMessage.h"

#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"

constinit DebugTraceState gDebugTrace = {};

void DebugTraceStateReset() { gDebugTrace = DebugTraceState{}; }

namespace {

constexpr UINT64 RFLAGS_IF = 0x200;

// Window accesses of the handle's channel.
void WriteD8(TRACE_HANDLE* h, UINT8 v) { Hw().MmioWrite8(h->Window + TRACE_D, v); }
void WriteD16(TRACE_HANDLE* h, UINT16 v) { Hw().MmioWrite16(h->Window + TRACE_D, v); }
void WriteD32(TRACE_HANDLE* h, UINT32 v) { Hw().MmioWrite32(h->Window + TRACE_D, v); }
void WriteD64(TRACE_HANDLE* h, UINT64 v) { Hw().MmioWrite64(h->Window + TRACE_D, v); }
void WriteD32Ts(TRACE_HANDLE* h, UINT32 v) { Hw().MmioWrite32(h->Window + TRACE_D32TS, v); }
void WriteD8Ts(TRACE_HANDLE* h, UINT8 v) { Hw().MmioWrite8(h->Window + TRACE_D32TS, v); }
void WriteD32Mts(TRACE_HANDLE* h, UINT32 v) { Hw().MmioWrite32(h->Window + TRACE_D32MTS, v); }
void WriteFlag(TRACE_HANDLE* h) { Hw().MmioWrite32(h->Window + TRACE_FLAG, 0); }

void HandleInit(TRACE_HANDLE* h, UINT32 master, UINT32 channel) {
  h->Master = master;
  h->Channel = channel;
  h->Window = TraceChannelWindow(master, channel);
}
void HandleRelease(TRACE_HANDLE*) {}

// One item of `width` bytes (1, 2, 4 or 8) from `at`, with D8, D16, D32 or D64.
void WriteItem(TRACE_HANDLE* h, UINTN width, const UINT8* at) {
  UINT64 v = 0;
  CopyMem(&v, at, width);
  const TRACE_HEADER* ops = h->Header;
  switch (width) {
    case 1: ops->D8(h, static_cast<UINT8>(v)); break;
    case 2: ops->D16(h, static_cast<UINT16>(v)); break;
    case 4: ops->D32(h, static_cast<UINT32>(v)); break;
    default: ops->D64(h, v); break;
  }
}

// `count` bytes as D64 for each full 8, then at most one D32, D16 and D8 for the rest.
void WriteBytes(TRACE_HANDLE* h, const UINT8* bytes, UINTN count) {
  for (; count >= 8; bytes += 8, count -= 8) WriteItem(h, 8, bytes);
  for (UINTN width = 4; width != 0; width /= 2) {
    if (count < width) continue;
    WriteItem(h, width, bytes);
    bytes += width, count -= width;
  }
}

// Sends the record's header word (offset 0) with D32TS, runs the program, then FLAG.
void WriteMessage(TRACE_HANDLE* h, const TRACE_MESSAGE_STEP* program, const UINT8* record) {
  const TRACE_HEADER* ops = h->Header;
  UINT32 header;
  CopyMem(&header, record, 4);
  ops->D32Ts(h, header);
  for (const TRACE_MESSAGE_STEP* step = program; step->Operation != TRACE_OP_END; ++step) {
    const UINT8* at = record + step->Offset;
    switch (step->Operation) {
      case TRACE_OP_D8:
      case TRACE_OP_D16:
      case TRACE_OP_D32:
      case TRACE_OP_D64:
        // The operation is the item's width in bytes.
        for (UINTN i = 0; i < step->Count; ++i) WriteItem(h, step->Operation, at + step->Operation * i);
        break;
      case TRACE_OP_BYTES: {
        const UINT8* bytes;
        CopyMem(&bytes, at, sizeof bytes);
        WriteBytes(h, bytes, step->Count);
        break;
      }
      default: break;  // an unknown operation is skipped
    }
  }
  ops->Flag(h);
}

void FillHeader(TRACE_HEADER* header) {
  ZeroMem(header, sizeof *header);
  header->HandleInit = HandleInit;
  header->HandleRelease = HandleRelease;
  header->WriteMessage = WriteMessage;
  header->D32Ts = WriteD32Ts;
  header->D32Mts = WriteD32Mts;
  header->D8 = WriteD8;
  header->D16 = WriteD16;
  header->D32 = WriteD32;
  header->D64 = WriteD64;
  header->D8Ts = WriteD8Ts;
  header->Flag = WriteFlag;
}

void* RuntimePool(UINTN size) {
  void* buffer = nullptr;
  if (EFI_ERROR(gFrame.BootServices->AllocatePool(EfiRuntimeServicesData, size, &buffer))) return nullptr;
  return buffer;
}

// The kept handle, made on the first message that passes the switch and presence tests. When
// the handle's pool allocation fails, the static handle (window 0) is kept: no message is ever
// sent and creation is not tried again.
TRACE_HANDLE* TraceHandle() {
  if (gDebugTrace.Handle == nullptr) {
    auto* header = static_cast<TRACE_HEADER*>(RuntimePool(sizeof(TRACE_HEADER)));
    const bool poolHeader = header != nullptr;
    if (!poolHeader) header = &gDebugTrace.StaticHeader;
    FillHeader(header);
    auto* handle = static_cast<TRACE_HANDLE*>(RuntimePool(sizeof(TRACE_HANDLE)));
    if (handle == nullptr) {
      // Nothing will ever use the header: give its pool back.
      if (poolHeader) gFrame.BootServices->FreePool(header);
      ZeroMem(&gDebugTrace.StaticHandle, sizeof(TRACE_HANDLE));
      gDebugTrace.Handle = &gDebugTrace.StaticHandle;
    } else {
      ZeroMem(handle, sizeof *handle);
      handle->Header = header;
      handle->Flags |= TRACE_HANDLE_INITIALISED;
      header->HandleInit(handle, TRACE_MASTER, TRACE_CHANNEL);
      handle->Tag = (handle->Tag & ~0x0000F000u) | 0x00FF0000u;
      handle->Origin = BOARD_TRACE_ORIGIN_GUID;
      gDebugTrace.Handle = handle;
    }
  }
  return gDebugTrace.Handle->Window != 0 ? gDebugTrace.Handle : nullptr;
}

// The debug switch, read with interrupts masked around the two CMOS accesses.
UINT8 ReadDebugSwitch() {
  const bool enabled = (AsmReadFlags() & RFLAGS_IF) != 0;
  DisableInterrupts();
  Hw().IoWrite8(CMOS_EXTENDED_INDEX_PORT, CMOS_DEBUG_SWITCH_INDEX);
  UINT8 value = Hw().IoRead8(CMOS_EXTENDED_DATA_PORT);
  if (enabled) EnableInterrupts();
  return value;
}

// The string-message record: header word at 0, origin GUID at 4, length at 40, text address at 48.
constexpr UINTN RECORD_HEADER = 0, RECORD_ORIGIN = 4, RECORD_LENGTH = 40, RECORD_TEXT = 48, RECORD_SIZE = 56;

void SendString(TRACE_HANDLE* handle, const CHAR8* text, UINT16 length) {
  UINT8 record[RECORD_SIZE] = {};
  const UINT32 header = TraceStringHeader(handle);
  CopyMem(record + RECORD_HEADER, &header, 4);
  CopyMem(record + RECORD_ORIGIN, &handle->Origin, sizeof(EFI_GUID));
  CopyMem(record + RECORD_LENGTH, &length, 2);
  CopyMem(record + RECORD_TEXT, &text, sizeof text);
  TRACE_MESSAGE_STEP program[4] = {};
  UINTN n = 0;
  // The origin GUID is part of the message when bits 16-23 of the tag are all set.
  if ((handle->Tag & 0x00FF0000u) == 0x00FF0000u) program[n++] = {TRACE_OP_D64, RECORD_ORIGIN, 2};
  program[n++] = {TRACE_OP_D16, RECORD_LENGTH, 1};
  program[n++] = {TRACE_OP_BYTES, RECORD_TEXT, length};
  program[n] = {TRACE_OP_END, 0, 0};
  handle->Header->WriteMessage(handle, program, record);
}

}  // namespace

// Type 2 (string) in bits 0-3, severity 4 in bits 4-6, bit 9 (a length follows), the tag's
// bits 7-23 (0xFF in 16-23: the origin GUID follows), subtype 1 in bits 24-29: 0x01FF0242.
UINT32 TraceStringHeader(const TRACE_HANDLE* handle) { return (handle->Tag & 0x00FFFF80u) | 0x01000242u; }

void EFIAPI DebugMessage(const CHAR8* format, ...) {
  CHAR8 text[DEBUG_MESSAGE_BUFFER];
  text[0] = '\0';  // a call the formatter refuses writes nothing: an empty text
  FORMAT_VA_LIST args;
  FORMAT_VA_START(args, format);
  FormatCore(text, sizeof text, 0, format, args);
  FORMAT_VA_END(args);
  if (ReadDebugSwitch() != CMOS_DEBUG_SWITCH_ON) return;
  const UINTN length = AsciiStrnLen(text, DEBUG_MESSAGE_BUFFER);
  if (length == 0) return;
  if (Hw().MmioRead32(TRACE_HUB_BASE) == 0xFFFFFFFF) return;
  if ((Hw().MmioRead8(TRACE_HUB_CONTROL) & TRACE_HUB_CONTROL_OUTPUT) != TRACE_HUB_CONTROL_OUTPUT) return;
  TRACE_HANDLE* handle = TraceHandle();
  if (handle == nullptr) return;
  SendString(handle, text, static_cast<UINT16>(length));
}

void PostCode(UINT16 code) {
  Hw().IoWrite16(POST_CODE_PORT, code);
  DebugMessage("POSTCODE = <%08x>\n", static_cast<UINT32>(code));
}
