// The AML opcodes the driver understands, in ascending order of (LeadByte, SecondByte), with
// their operand lists as the ACPI AML grammar defines them.
#include "acpitable/aml/Aml.h"

namespace {

// Builds, at compile time, the opcode table that drives the whole parser and a 256-entry index
// into it by lead byte. Small helpers turn each short row into an AmlOpcodeInfo, counting its
// operands, and a static_assert rejects a table that is out of order. BuildFirstRows then derives
// the index from the finished table. FindOpcodeInfo asks AmlFirstRowOf for a starting row and
// walks on while the lead byte matches, so it depends on rows with the same lead byte standing
// together.
constexpr UINT32 N = ARG_NONE;
constexpr UINT32 U8 = ARG_U8;
constexpr UINT32 U16 = ARG_U16;
constexpr UINT32 U32 = ARG_U32;
constexpr UINT32 U64 = ARG_U64;
constexpr UINT32 NM = ARG_NAME;
constexpr UINT32 ST = ARG_STRING;
constexpr UINT32 OB = ARG_OBJECT;

// NextObjectChild scans past the operands for child objects only when OPC_CHILDREN is set.
// BufferOp and the field opcodes carry OPC_PKGLEN alone, so the bytes after their operands are
// skipped as a block and not read as opcodes.
constexpr UINT32 PKG_CHILDREN = OPC_PKGLEN | OPC_CHILDREN;
// Each row that uses this set has a name as its first operand.
constexpr UINT32 NAMED_SCOPE = OPC_PKGLEN | OPC_CHILDREN | OPC_NAMED;

// The operand count is the number of formats before the first N, so a list must have no gap: an N
// in the middle would drop all that follows it. MethodOp passes NM, U8 and gets a count of 2;
// MatchOp fills all six places and gets 6.
constexpr AmlOpcodeInfo Row(UINT8 lead, UINT8 second, UINT32 flags, UINT32 a = N, UINT32 b = N, UINT32 c = N,
                            UINT32 d = N, UINT32 e = N, UINT32 f = N) {
  const UINT32 formats[6] = {a, b, c, d, e, f};
  // The bound is tested before the array is read, so a row with six operands stops at 6 without
  // touching formats[6].
  UINT32 count = 0;
  while (count < 6 && formats[count] != N) ++count;
  return AmlOpcodeInfo{lead, second, count, {a, b, c, d, e, f}, flags};
}
// A one-byte opcode stores 0 as its second byte. FindOpcodeInfo searches with 0 as well whenever
// the lead byte is not the extended prefix, so the two must stay in step.
constexpr AmlOpcodeInfo Op(UINT8 lead, UINT32 flags = 0, UINT32 a = N, UINT32 b = N, UINT32 c = N, UINT32 d = N,
                           UINT32 e = N, UINT32 f = N) {
  return Row(lead, 0, flags, a, b, c, d, e, f);
}
// These rows all share the lead byte AML_EXT_OP_PREFIX and are told apart by the second byte
// alone. That puts them in one run between the rows for 0x5A and 0x5C.
constexpr AmlOpcodeInfo Ext(UINT8 second, UINT32 flags = 0, UINT32 a = N, UINT32 b = N, UINT32 c = N,
                            UINT32 d = N, UINT32 e = N, UINT32 f = N) {
  return Row(AML_EXT_OP_PREFIX, second, flags, a, b, c, d, e, f);
}
// Marks a byte that begins a name instead of an opcode. The row has no operands; the flag makes
// the parser measure the bytes with MeasureNameString, so "ABCD" is found through the row of 0x41
// and taken as a name of 4 bytes.
constexpr AmlOpcodeInfo Lead(UINT8 lead) { return Row(lead, 0, OPC_NAME_LEAD); }

}  // namespace

// The formats must stand in the order of the bytes, because the parser finds each operand by
// adding up the sizes of those before it. ProcessorOp with a plain four-character name takes 4 + 1
// + 4 + 1 = 10 bytes after its PkgLength; one wrong width would shift every later operand. A new
// row goes in at its sorted place and AML_OPCODE_COUNT grows with it.
constexpr AmlOpcodeInfo AmlOpcodeTable[AML_OPCODE_COUNT] = {
    Op(0x00),                                   // ZeroOp
    Op(0x01),                                   // OneOp
    Op(0x06, OPC_NAMED, NM, NM),                // AliasOp
    Op(0x08, OPC_NAMED, NM, OB),                // NameOp
    Op(0x0A, 0, U8),                            // BytePrefix
    Op(0x0B, 0, U16),                           // WordPrefix
    Op(0x0C, 0, U32),                           // DWordPrefix
    Op(0x0D, 0, ST),                            // StringPrefix
    Op(0x0E, 0, U64),                           // QWordPrefix
    Op(0x10, NAMED_SCOPE, NM),                  // ScopeOp
    Op(0x11, OPC_PKGLEN, OB),                   // BufferOp
    Op(0x12, PKG_CHILDREN, U8),                 // PackageOp
    Op(0x13, PKG_CHILDREN, OB),                 // VarPackageOp
    Op(0x14, NAMED_SCOPE, NM, U8),              // MethodOp
    Op(0x15, 0, NM, U8, U8),                    // ExternalOp: name, object type, argument count
    Lead(0x2E),                                 // DualNamePrefix
    Lead(0x2F),                                 // MultiNamePrefix
    Lead(0x41), Lead(0x42), Lead(0x43), Lead(0x44), Lead(0x45), Lead(0x46), Lead(0x47), Lead(0x48),
    Lead(0x49), Lead(0x4A), Lead(0x4B), Lead(0x4C), Lead(0x4D), Lead(0x4E), Lead(0x4F), Lead(0x50),
    Lead(0x51), Lead(0x52), Lead(0x53), Lead(0x54), Lead(0x55), Lead(0x56), Lead(0x57), Lead(0x58),
    Lead(0x59), Lead(0x5A),                     // 'A' to 'Z'
    Ext(0x01, OPC_NAMED, NM, U8),               // MutexOp
    Ext(0x02, OPC_NAMED, NM),                   // EventOp
    Ext(0x12, 0, OB, OB),                       // CondRefOfOp
    Ext(0x13, 0, OB, OB, OB, NM),               // CreateFieldOp
    Ext(0x1F, 0, OB, OB, OB, OB, OB, OB),       // LoadTableOp
    Ext(0x20, 0, NM, OB),                       // LoadOp
    Ext(0x21, 0, OB),                           // StallOp
    Ext(0x22, 0, OB),                           // SleepOp
    Ext(0x23, 0, OB, U16),                      // AcquireOp
    Ext(0x24, 0, OB),                           // SignalOp
    Ext(0x25, 0, OB, OB),                       // WaitOp
    Ext(0x26, 0, OB),                           // ResetOp
    Ext(0x27, 0, OB),                           // ReleaseOp
    Ext(0x28, 0, OB, OB),                       // FromBCDOp
    Ext(0x29, 0, OB, OB),                       // ToBCDOp
    Ext(0x2A, 0, OB),                           // UnloadOp
    Ext(0x30),                                  // RevisionOp
    Ext(0x31),                                  // DebugOp
    Ext(0x32, 0, U8, U32, OB),                  // FatalOp
    Ext(0x33),                                  // TimerOp
    Ext(0x80, OPC_NAMED, NM, U8, OB, OB),       // OpRegionOp
    Ext(0x81, OPC_PKGLEN, NM, U8),              // FieldOp
    Ext(0x82, NAMED_SCOPE, NM),                 // DeviceOp
    Ext(0x83, NAMED_SCOPE, NM, U8, U32, U8),    // ProcessorOp
    Ext(0x84, NAMED_SCOPE, NM, U8, U16),        // PowerResOp
    Ext(0x85, NAMED_SCOPE, NM),                 // ThermalZoneOp
    Ext(0x86, OPC_PKGLEN, NM, NM, U8),          // IndexFieldOp
    Ext(0x87, OPC_PKGLEN, NM, NM, OB, U8),      // BankFieldOp
    Ext(0x88, OPC_NAMED, NM, OB, OB, OB),       // DataRegionOp
    Lead(0x5C),                                 // RootChar
    Lead(0x5E),                                 // ParentPrefixChar
    Lead(0x5F),                                 // '_'
    Op(0x60), Op(0x61), Op(0x62), Op(0x63), Op(0x64), Op(0x65), Op(0x66), Op(0x67),  // Local0-Local7
    Op(0x68), Op(0x69), Op(0x6A), Op(0x6B), Op(0x6C), Op(0x6D), Op(0x6E),            // Arg0-Arg6
    Op(0x70, 0, OB, OB),                        // StoreOp
    Op(0x71, 0, OB),                            // RefOfOp
    Op(0x72, 0, OB, OB, OB),                    // AddOp
    Op(0x73, 0, OB, OB, OB),                    // ConcatOp
    Op(0x74, 0, OB, OB, OB),                    // SubtractOp
    Op(0x75, 0, OB),                            // IncrementOp
    Op(0x76, 0, OB),                            // DecrementOp
    Op(0x77, 0, OB, OB, OB),                    // MultiplyOp
    Op(0x78, 0, OB, OB, OB, OB),                // DivideOp
    Op(0x79, 0, OB, OB, OB),                    // ShiftLeftOp
    Op(0x7A, 0, OB, OB, OB),                    // ShiftRightOp
    Op(0x7B, 0, OB, OB, OB),                    // AndOp
    Op(0x7C, 0, OB, OB, OB),                    // NandOp
    Op(0x7D, 0, OB, OB, OB),                    // OrOp
    Op(0x7E, 0, OB, OB, OB),                    // NorOp
    Op(0x7F, 0, OB, OB, OB),                    // XorOp
    Op(0x80, 0, OB, OB),                        // NotOp
    Op(0x81, 0, OB, OB),                        // FindSetLeftBitOp
    Op(0x82, 0, OB, OB),                        // FindSetRightBitOp
    Op(0x83, 0, OB),                            // DerefOfOp
    Op(0x84, 0, OB, OB, OB),                    // ConcatResOp
    Op(0x85, 0, OB, OB, OB),                    // ModOp
    Op(0x86, 0, OB, OB),                        // NotifyOp
    Op(0x87, 0, OB),                            // SizeOfOp
    Op(0x88, 0, OB, OB, OB),                    // IndexOp
    Op(0x89, 0, OB, U8, OB, U8, OB, OB),        // MatchOp
    Op(0x8A, 0, OB, OB, NM),                    // CreateDWordFieldOp
    Op(0x8B, 0, OB, OB, NM),                    // CreateWordFieldOp
    Op(0x8C, 0, OB, OB, NM),                    // CreateByteFieldOp
    Op(0x8D, 0, OB, OB, NM),                    // CreateBitFieldOp
    Op(0x8E, 0, OB),                            // ObjectTypeOp
    Op(0x8F, 0, OB, OB, NM),                    // CreateQWordFieldOp
    Op(0x90, 0, OB, OB),                        // LandOp
    Op(0x91, 0, OB, OB),                        // LorOp
    Op(0x92, 0, OB),                            // LnotOp
    Op(0x93, 0, OB, OB),                        // LEqualOp
    Op(0x94, 0, OB, OB),                        // LGreaterOp
    Op(0x95, 0, OB, OB),                        // LLessOp
    Op(0x96, 0, OB, OB),                        // ToBufferOp
    Op(0x97, 0, OB, OB),                        // ToDecimalStringOp
    Op(0x98, 0, OB, OB),                        // ToHexStringOp
    Op(0x99, 0, OB, OB),                        // ToIntegerOp
    Op(0x9C, 0, OB, OB, OB),                    // ToStringOp
    Op(0x9D, 0, OB, OB),                        // CopyObjectOp
    Op(0x9E, 0, OB, OB, OB, OB),                // MidOp: source, index, length, target
    Op(0x9F),                                   // ContinueOp
    Op(0xA0, PKG_CHILDREN, OB),                 // IfOp
    Op(0xA1, PKG_CHILDREN),                     // ElseOp
    Op(0xA2, PKG_CHILDREN, OB),                 // WhileOp
    Op(0xA3),                                   // NoopOp
    Op(0xA4, 0, OB),                            // ReturnOp
    Op(0xA5),                                   // BreakOp
    Op(0xCC),                                   // BreakPointOp
    Op(0xFF),                                   // OnesOp
};

namespace {
// Compares each row with the one before it, which is enough to prove the order of the whole table.
constexpr bool RowsAscending() {
  for (UINTN i = 1; i < AML_OPCODE_COUNT; ++i) {
    const AmlOpcodeInfo& a = AmlOpcodeTable[i - 1];
    const AmlOpcodeInfo& b = AmlOpcodeTable[i];
    if (a.LeadByte > b.LeadByte) return false;
    // Equal pairs fail too: with the same opcode listed twice, the lookup would only ever return
    // the first row.
    if (a.LeadByte == b.LeadByte && a.SecondByte >= b.SecondByte) return false;
  }
  return true;
}
}  // namespace
// A missing row leaves zero rows at the end, which breaks the order as well.
static_assert(RowsAscending(), "AmlOpcodeTable must hold 144 rows in ascending opcode order");

namespace {
// The array sits in a struct because a function cannot return a bare array. One byte per entry is
// enough while AML_OPCODE_COUNT is at most 255; a larger table needs a wider type here and in both
// casts below.
struct FirstRows {
  UINT8 Index[256];
};
constexpr FirstRows BuildFirstRows() {
  FirstRows f{};
  // Zero is a valid row number, so lead bytes without a row, such as 0x02, get AML_OPCODE_COUNT
  // instead. The loop in FindOpcodeInfo then ends before its first step.
  for (UINTN b = 0; b < 256; ++b) f.Index[b] = static_cast<UINT8>(AML_OPCODE_COUNT);
  // Runs from the last row to the first so that the lowest row of a lead byte is written last and
  // stays. The rows of 0x5B are 43 to 71, and the entry ends up as 43. Testing before the
  // decrement lets row 0 be visited without the unsigned counter wrapping.
  for (UINTN i = AML_OPCODE_COUNT; i-- > 0;) f.Index[AmlOpcodeTable[i].LeadByte] = static_cast<UINT8>(i);
  return f;
}
constexpr FirstRows kFirstRows = BuildFirstRows();
}  // namespace

// The result can be AML_OPCODE_COUNT, one past the last row, so a caller must compare it with the
// count before it reads the table.
UINTN AmlFirstRowOf(UINT8 lead) { return kFirstRows.Index[lead]; }
