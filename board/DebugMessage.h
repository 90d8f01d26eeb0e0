// Progress output of BoardInitDriver: POST codes on port 0x80 and debug messages sent as
// string messages into the trace hub's software trace channel (master 72, channel 14), gated by
// the debug switch in extended CMOS byte 3. There is no other debug output.
#pragma once

#include "support/format/Format.h"
#include "support/uefi/UefiBase.h"

inline constexpr UINT16 POST_CODE_PORT = 0x80;
inline constexpr UINT16 POST_CODE_ENTRY_START = 0x7600;
inline constexpr UINT16 POST_CODE_ENTRY_END = 0x767F;
inline constexpr UINT16 POST_CODE_HOST_ROUTER_QUERY = 0x7680;
inline constexpr UINT16 POST_CODE_HOST_ROUTER_DONE = 0x7681;

// The debug switch: extended CMOS index 3 (index port 0x72, data port 0x73); 1 = messages on.
inline constexpr UINT16 CMOS_EXTENDED_INDEX_PORT = 0x72;
inline constexpr UINT16 CMOS_EXTENDED_DATA_PORT = 0x73;
inline constexpr UINT8 CMOS_DEBUG_SWITCH_INDEX = 3;
inline constexpr UINT8 CMOS_DEBUG_SWITCH_ON = 1;

// The trace hub: a presence register (all ones = absent), a control byte whose bits 0 and 2
// must both be set for output, and 64-byte software trace channel windows.
inline constexpr UINT64 TRACE_HUB_BASE = 0xFE100000;
inline constexpr UINT64 TRACE_HUB_CONTROL = 0xFE1000E8;
inline constexpr UINT8 TRACE_HUB_CONTROL_OUTPUT = 0x05;
inline constexpr UINT32 TRACE_MASTER = 72;
inline constexpr UINT32 TRACE_CHANNEL = 14;
// Offsets within a channel window.
inline constexpr UINT64 TRACE_D = 0x00;       // D8, D16, D32, D64
inline constexpr UINT64 TRACE_D32TS = 0x10;   // 32-bit data with time stamp (D8TS as an 8-bit write)
inline constexpr UINT64 TRACE_D32MTS = 0x18;  // 32-bit data with marker and time stamp
inline constexpr UINT64 TRACE_FLAG = 0x30;    // end of message

inline constexpr UINTN DEBUG_MESSAGE_BUFFER = 256;  // 255 characters and the terminator

// The window of a software trace channel, computed in 32 bits as the trace hub decodes it.
constexpr UINT64 TraceChannelWindow(UINT32 master, UINT32 channel) {
  return static_cast<UINT32>((channel + master * 128u) * 64u - 0x1E20000u);
}
static_assert(TraceChannelWindow(TRACE_MASTER, TRACE_CHANNEL) == 0xFE270380);

struct TRACE_HANDLE;

// One step of a message program over a message record: write `Count` items of the operation's
// width from the record at `Offset` (operations 1, 2, 4, 8), or, for operation 16, `Count`
// bytes from the buffer whose address the record holds at `Offset`. 0xFF ends the program.
struct TRACE_MESSAGE_STEP {
  UINT8 Operation;
  UINT8 Offset;
  UINT16 Count;
};
inline constexpr UINT8 TRACE_OP_D8 = 1, TRACE_OP_D16 = 2, TRACE_OP_D32 = 4, TRACE_OP_D64 = 8, TRACE_OP_BYTES = 16,
                       TRACE_OP_END = 0xFF;

// The trace header: the operations of a trace handle, in this order.
struct TRACE_HEADER {
  void (*HandleInit)(TRACE_HANDLE* handle, UINT32 master, UINT32 channel);
  void (*HandleRelease)(TRACE_HANDLE* handle);
  void (*WriteMessage)(TRACE_HANDLE* handle, const TRACE_MESSAGE_STEP* program, const UINT8* record);
  void (*D32Ts)(TRACE_HANDLE* handle, UINT32 value);
  void (*D32Mts)(TRACE_HANDLE* handle, UINT32 value);
  void (*D8)(TRACE_HANDLE* handle, UINT8 value);
  void (*D16)(TRACE_HANDLE* handle, UINT16 value);
  void (*D32)(TRACE_HANDLE* handle, UINT32 value);
  void (*D64)(TRACE_HANDLE* handle, UINT64 value);
  void (*D8Ts)(TRACE_HANDLE* handle, UINT8 value);
  void (*Flag)(TRACE_HANDLE* handle);
};

inline constexpr UINT32 TRACE_HANDLE_INITIALISED = 0x1;

struct TRACE_HANDLE {
  TRACE_HEADER* Header;
  UINT32 Flags;   // TRACE_HANDLE_INITIALISED
  UINT32 Tag;     // message-header template
  EFI_GUID Origin;
  UINT32 Master;
  UINT32 Channel;
  UINT64 Window;  // 0 marks an unusable handle
};

// The origin GUID every message of this driver carries.
inline constexpr EFI_GUID BOARD_TRACE_ORIGIN_GUID = {0xC5046EFD, 0x7BC3, 0x4206, {0x98, 0x7C, 0x32, 0xDA, 0x45, 0x02, 0x6E, 0x6D}};

// The image's trace state: the kept handle once made, and the static fall-backs used when the
// runtime-services-data pool refuses them.
struct DebugTraceState {
  TRACE_HANDLE* Handle;  // null until the first message that passes the tests
  TRACE_HEADER StaticHeader;
  TRACE_HANDLE StaticHandle;
};
extern DebugTraceState gDebugTrace;
void DebugTraceStateReset();

// Writes `code` to port 0x80 (16 bits), then sends "POSTCODE = <%08x>\n" with it.
void PostCode(UINT16 code);

// Formats (narrow format, narrow output, at most 255 characters) and, when the switch and the
// trace hub allow it, sends the text as one string message. Failures are silent.
void EFIAPI DebugMessage(const CHAR8* format, ...);

// The message-header word of a string message sent through `handle`.
UINT32 TraceStringHeader(const TRACE_HANDLE* handle);
