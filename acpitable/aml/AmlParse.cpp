// The AML parser and the handle operations of the SDT protocol (children and operands).
#include "acpitable/aml/Aml.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"

namespace {

// Parses AML in place and implements the child and operand operations on handles. FindOpcodeInfo
// picks the table row for the bytes at hand, ParseObject walks the operands that row lists, and
// ParseOperand calls back into ParseObject for operands that are objects themselves. A handle
// holds a pointer into the table's own memory and an extent that bounds what is read through it.
// AmlGetChild finds the next child with NextRootChild or NextObjectChild and opens a new handle on
// it, while AmlGetOption and AmlSetOption reach single operands through ParseObject.
bool IsLeadNameChar(UINT8 c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(UINT8 c) { return IsLeadNameChar(c) || (c >= '0' && c <= '9'); }

UINTN OpcodeLength(const AmlOpcodeInfo* row) { return row->LeadByte == AML_EXT_OP_PREFIX ? 2 : 1; }

// Distance from a to b when b lies in [a, a + limit], else false.
bool OffsetWithin(const UINT8* a, UINTN limit, const UINT8* b, UINTN* offset) {
  UINTN ua = reinterpret_cast<UINTN>(a), ub = reinterpret_cast<UINTN>(b);
  // Comparing the distance with the limit avoids forming a + limit, which could wrap. An address
  // exactly at the limit is accepted and means that nothing is left.
  if (ub < ua || ub - ua > limit) return false;
  *offset = ub - ua;
  return true;
}

AmlHandle* NewHandle(UINT32 signature, UINT8* start, UINTN extent, const AmlOpcodeInfo* row) {
  auto* h = static_cast<AmlHandle*>(PoolAllocate(sizeof(AmlHandle)));
  if (!h) return nullptr;
  h->Signature = signature;
  h->Start = start;
  h->Extent = extent;
  h->OpcodeRow = row;
  h->Changed = FALSE;
  return h;
}

}  // namespace

const AmlOpcodeInfo* FindOpcodeInfo(const UINT8* p, UINTN limit) {
  if (limit == 0) return nullptr;
  const UINT8 lead = p[0];
  UINT8 second = 0;
  if (lead == AML_EXT_OP_PREFIX) {
    if (limit < 2) return nullptr;
    second = p[1];
  }
  // The rows are sorted by (LeadByte, SecondByte): the first row of a lead byte is where a row
  // order scan would start matching.
  for (UINTN i = AmlFirstRowOf(lead); i < AML_OPCODE_COUNT && AmlOpcodeTable[i].LeadByte == lead; ++i) {
    if (AmlOpcodeTable[i].SecondByte == second) return &AmlOpcodeTable[i];
  }
  return nullptr;
}

bool DecodePkgLength(const UINT8* p, UINTN limit, UINT32* value, UINTN* used) {
  if (limit == 0) return false;
  const UINT8 lead = p[0];
  const UINTN follow = lead >> 6;
  if (follow == 0) {
    *value = lead;
    *used = 1;
    return true;
  }
  if (follow >= limit) return false;
  UINT32 v = 0;
  for (UINTN i = follow; i >= 1; --i) v = (v << 8) | p[i];
  *value = (v << 4) | (lead & 0x0F);
  *used = follow + 1;
  return true;
}

bool MeasureNameString(const UINT8* p, UINTN limit, UINTN* size) {
  ByteReader r(p, limit);
  UINTN pos = 0;
  UINT8 c;
  bool rootOnly = false;
  if (!r.PeekAt(0, &c)) return false;
  if (c == AML_ROOT_CHAR) {
    pos = 1;
    rootOnly = true;
  } else {
    while (r.PeekAt(pos, &c) && c == AML_PARENT_PREFIX_CHAR) ++pos;
  }
  if (!r.PeekAt(pos, &c)) return false;
  UINTN segments;
  if (c == AML_DUAL_NAME_PREFIX) {
    segments = 2;
    pos += 1;
  } else if (c == AML_MULTI_NAME_PREFIX) {
    UINT8 count;
    if (!r.PeekAt(pos + 1, &count) || count == 0) return false;
    segments = count;
    pos += 2;
  } else if (c == 0) {
    if (!rootOnly) return false;
    *size = 2;
    return true;
  } else {
    segments = 1;
  }
  // The segments are checked for room once, then read in place: at most 255 of four bytes.
  if (!r.Covers(pos, 4 * segments)) return false;
  for (const UINT8* seg = p + pos; seg < p + pos + 4 * segments; seg += 4) {
    if (!IsLeadNameChar(seg[0]) || !IsNameChar(seg[1]) || !IsNameChar(seg[2]) || !IsNameChar(seg[3])) return false;
  }
  *size = pos + 4 * segments;
  return true;
}

namespace {

// An operand of `format` at q with `room` bytes left (ParseOperand without the index).
EFI_STATUS ParseFormat(UINT32 format, UINT8* q, UINTN room, AmlOperand* out, UINTN depth) {
  EFI_ACPI_DATA_TYPE type = EFI_ACPI_DATA_TYPE_UINT;
  UINTN size;
  switch (format) {
    case ARG_U8: size = 1; break;
    case ARG_U16: size = 2; break;
    case ARG_U32: size = 4; break;
    case ARG_U64: size = 8; break;
    case ARG_NAME:
      type = EFI_ACPI_DATA_TYPE_NAME_STRING;
      if (!MeasureNameString(q, room, &size)) return EFI_INVALID_PARAMETER;
      break;
    case ARG_STRING:
      type = EFI_ACPI_DATA_TYPE_STRING;
      for (size = 0; size < room && q[size] != 0; ++size) {
      }
      if (size == room) return EFI_INVALID_PARAMETER;  // no terminating 0 in the room
      ++size;
      break;
    case ARG_OBJECT: {
      const AmlOpcodeInfo* sub = FindOpcodeInfo(q, room);
      if (!sub) return EFI_INVALID_PARAMETER;
      if (sub->Flags & OPC_NAME_LEAD) {
        type = EFI_ACPI_DATA_TYPE_NAME_STRING;
        if (!MeasureNameString(q, room, &size)) return EFI_INVALID_PARAMETER;
      } else {
        type = EFI_ACPI_DATA_TYPE_CHILD;
        AmlOperand whole;
        if (ParseObject(sub, q, room, AML_INDEX_ALL, &whole, depth + 1) != EFI_SUCCESS || whole.Size == 0) {
          return EFI_INVALID_PARAMETER;
        }
        size = whole.Size;
      }
      break;
    }
    default: return EFI_INVALID_PARAMETER;
  }
  if (size > room) return EFI_INVALID_PARAMETER;
  *out = {type, q, size};
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ParseOperand(const AmlOpcodeInfo* row, UINT8* q, UINTN room, UINTN index, AmlOperand* out,
                        UINTN depth) {
  if (index == 0 || index > 6) return EFI_INVALID_PARAMETER;
  return ParseFormat(row->OperandFormat[index - 1], q, room, out, depth);
}

namespace {

// Where an object's operands start and where the object (its package, when it has one) ends,
// both as offsets from its first byte; false when the opcode or its PkgLength does not fit.
bool OperandBounds(const AmlOpcodeInfo* row, const UINT8* p, UINTN limit, UINTN* pos, UINTN* end) {
  const UINTN opLength = OpcodeLength(row);
  if (opLength > limit) return false;
  *end = limit;
  *pos = opLength;
  if (row->Flags & OPC_PKGLEN) {
    UINT32 value;
    UINTN used;
    if (!DecodePkgLength(p + opLength, limit - opLength, &value, &used)) return false;
    // PkgLength counts from its own first byte, not from the opcode. For 10 07 the object ends at
    // 1 + 7 = 8 and its operands start at offset 2.
    if (value > limit - opLength) return false;
    *end = opLength + value;
    *pos = opLength + used;
    // Refuses a length that does not even cover its own bytes: 40 00 decodes to 0 but uses 2,
    // which would put the operands at 3 and the end at 1.
    if (*pos > *end) return false;
  }
  return true;
}

}  // namespace

EFI_STATUS ParseObject(const AmlOpcodeInfo* row, UINT8* p, UINTN limit, UINTN index, AmlOperand* out,
                       UINTN depth) {
  if (depth > AML_MAX_DEPTH) return EFI_INVALID_PARAMETER;
  if (row->Flags & OPC_NAME_LEAD) {
    UINTN size;
    if (index != AML_INDEX_ALL || !MeasureNameString(p, limit, &size)) return EFI_INVALID_PARAMETER;
    *out = {EFI_ACPI_DATA_TYPE_NAME_STRING, p, size};
    return EFI_SUCCESS;
  }
  UINTN opLength = OpcodeLength(row);
  if (opLength > limit) return EFI_INVALID_PARAMETER;
  if (index == 0) {
    *out = {EFI_ACPI_DATA_TYPE_OPCODE, p, opLength};
    return EFI_SUCCESS;
  }
  UINTN pos, end;
  if (!OperandBounds(row, p, limit, &pos, &end)) return EFI_INVALID_PARAMETER;
  if (index != AML_INDEX_ALL && index > row->OperandCount) return EFI_INVALID_PARAMETER;
  // Every operand the grammar gives the object must be there: an object that ends (or whose
  // package ends) before its last operand runs past its parent.
  for (UINTN i = 1; i <= row->OperandCount; ++i) {
    if (pos >= end) return EFI_INVALID_PARAMETER;
    AmlOperand operand;
    if (ParseFormat(row->OperandFormat[i - 1], p + pos, end - pos, &operand, depth) != EFI_SUCCESS) {
      return EFI_INVALID_PARAMETER;
    }
    if (i == index) {
      *out = operand;
      return EFI_SUCCESS;
    }
    pos += operand.Size;
  }
  *out = {EFI_ACPI_DATA_TYPE_CHILD, p, (row->Flags & OPC_PKGLEN) ? end : pos};
  return EFI_SUCCESS;
}

// Finds the end of the last operand, which is where the body begins.
EFI_STATUS ObjectBodyStart(const AmlHandle* handle, UINT8** body) {
  const AmlOpcodeInfo* row = handle->OpcodeRow;
  if (!row) return EFI_INVALID_PARAMETER;
  AmlOperand last;
  if (ParseObject(row, handle->Start, handle->Extent, row->OperandCount, &last) != EFI_SUCCESS) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8* start = last.Data + last.Size;
  // Without operands, index 0 returned just the opcode, so the PkgLength still has to be stepped
  // over. For an ElseOp with a one-byte length the body starts at offset 2.
  if (row->OperandCount == 0 && (row->Flags & OPC_PKGLEN)) {
    UINT32 value;
    UINTN used;
    if (!DecodePkgLength(start, handle->Extent - last.Size, &value, &used)) return EFI_INVALID_PARAMETER;
    start += used;
  }
  *body = start;
  return EFI_SUCCESS;
}

// Fills a handle the caller provides and allocates nothing. The extent becomes the object's own
// size, however large the limit was; bare names are refused.
EFI_STATUS ViewObjectAt(UINT8* p, UINTN limit, AmlHandle* view) {
  const AmlOpcodeInfo* row = FindOpcodeInfo(p, limit);
  if (!row || (row->Flags & OPC_NAME_LEAD)) return EFI_INVALID_PARAMETER;
  AmlOperand whole;
  if (ParseObject(row, p, limit, AML_INDEX_ALL, &whole) != EFI_SUCCESS || whole.Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *view = {AML_HANDLE_OBJECT_SIGNATURE, p, whole.Size, row, FALSE};
  return EFI_SUCCESS;
}

// On failure the caller's handle pointer stays as it was.
EFI_STATUS OpenObjectAt(UINT8* p, UINTN limit, AmlHandle** handle) {
  AmlHandle view;
  EFI_STATUS status = ViewObjectAt(p, limit, &view);
  if (status != EFI_SUCCESS) return status;
  AmlHandle* h = NewHandle(view.Signature, view.Start, view.Extent, view.OpcodeRow);
  if (!h) return EFI_OUT_OF_RESOURCES;
  *handle = h;
  return EFI_SUCCESS;
}

EFI_STATUS OpenTableBody(UINT8* table, AmlHandle** handle) {
  UINT32 length;
  // The length must cover the header, or the subtraction below would wrap to a huge extent. A
  // table of exactly the header size gives an empty body.
  if (!ByteReader(table, 8).PeekAt(4, &length) || length < ACPI_TABLE_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  AmlHandle* h = NewHandle(AML_HANDLE_ROOT_SIGNATURE, table + ACPI_TABLE_HEADER_SIZE,
                           length - ACPI_TABLE_HEADER_SIZE, nullptr);
  if (!h) return EFI_OUT_OF_RESOURCES;
  *handle = h;
  return EFI_SUCCESS;
}

// The copy refers to the same table bytes but starts with Changed cleared.
EFI_STATUS CopyAmlHandle(const AmlHandle* handle, AmlHandle** copy) {
  AmlHandle* h = NewHandle(handle->Signature, handle->Start, handle->Extent, handle->OpcodeRow);
  if (!h) return EFI_OUT_OF_RESOURCES;
  *copy = h;
  return EFI_SUCCESS;
}

void FreeAmlHandle(AmlHandle* handle) {
  if (!handle) return;
  handle->Signature = 0;  // a stale copy of the pointer no longer passes the signature test
  PoolFree(handle);
}

namespace {

// A child the scans below found: its first byte and row, and its size when the scan measured
// it already (an operand object; 0 when not measured).
struct FoundChild {
  UINT8* At;
  const AmlOpcodeInfo* Row;
  UINTN Size;
};

// NextRootChild, giving the row of the object found too.
EFI_STATUS NextBodyObject(const AmlHandle* handle, UINT8* start, FoundChild* found) {
  *found = {nullptr, nullptr, 0};
  UINTN pos;
  // A start outside the handle (a previous child from some other object) would make the scan
  // read memory the handle does not cover; past the end there is simply nothing left.
  if (reinterpret_cast<UINTN>(start) < reinterpret_cast<UINTN>(handle->Start)) return EFI_INVALID_PARAMETER;
  if (!OffsetWithin(handle->Start, handle->Extent, start, &pos)) return EFI_SUCCESS;
  while (pos < handle->Extent) {
    UINT8* here = handle->Start + pos;
    UINTN room = handle->Extent - pos;
    const AmlOpcodeInfo* row = FindOpcodeInfo(here, room);
    if (!row) return EFI_INVALID_PARAMETER;
    if (!(row->Flags & OPC_NAME_LEAD)) {
      *found = {here, row, 0};
      return EFI_SUCCESS;
    }
    UINTN size;
    if (!MeasureNameString(here, room, &size)) return EFI_INVALID_PARAMETER;
    pos += size;
  }
  return EFI_SUCCESS;
}

// NextObjectChild, giving the row of the child found too, and its size when it is an operand
// object: parsing the operand measured the child exactly as opening it would (the same bytes
// and room; one level deeper, so the nesting bound only ever refuses it earlier).
EFI_STATUS NextChildOf(const AmlHandle* parent, const AmlHandle* previous, FoundChild* found) {
  *found = {nullptr, nullptr, 0};
  const AmlOpcodeInfo* row = parent->OpcodeRow;
  const AmlHandle* reference = previous ? previous : parent;
  UINTN refStart = reinterpret_cast<UINTN>(reference->Start);
  // One pass over the operands, in order: the first object operand after the reference is the
  // child, and where the last operand ends the body begins (the same checks as parsing each
  // operand by its index, without parsing the earlier ones again for every index).
  UINTN pos, end;
  if (!OperandBounds(row, parent->Start, parent->Extent, &pos, &end)) return EFI_INVALID_PARAMETER;
  for (UINTN i = 1; i <= row->OperandCount; ++i) {
    if (pos >= end) return EFI_INVALID_PARAMETER;
    AmlOperand operand;
    if (ParseFormat(row->OperandFormat[i - 1], parent->Start + pos, end - pos, &operand, 0) != EFI_SUCCESS) {
      return EFI_INVALID_PARAMETER;
    }
    if (operand.Type == EFI_ACPI_DATA_TYPE_CHILD && reinterpret_cast<UINTN>(operand.Data) > refStart) {
      *found = {operand.Data, FindOpcodeInfo(operand.Data, operand.Size), operand.Size};
      return EFI_SUCCESS;
    }
    pos += operand.Size;
  }
  if (!(row->Flags & OPC_CHILDREN)) return EFI_SUCCESS;
  UINT8* body = parent->Start + pos;
  if (refStart < reinterpret_cast<UINTN>(body)) return NextBodyObject(parent, body, found);
  UINTN parentEnd = reinterpret_cast<UINTN>(parent->Start) + parent->Extent;
  if (reference->Extent > parentEnd - refStart || refStart >= parentEnd) return EFI_SUCCESS;
  return NextBodyObject(parent, reference->Start + reference->Extent, found);
}

}  // namespace

EFI_STATUS NextRootChild(const AmlHandle* handle, UINT8* start, UINT8** child) {
  FoundChild found;
  EFI_STATUS status = NextBodyObject(handle, start, &found);
  if (status == EFI_SUCCESS) *child = found.At;
  return status;
}

EFI_STATUS NextObjectChild(const AmlHandle* parent, const AmlHandle* previous, UINT8** child) {
  FoundChild found;
  EFI_STATUS status = NextChildOf(parent, previous, &found);
  if (status == EFI_SUCCESS) *child = found.At;
  return status;
}

EFI_STATUS AmlGetChild(AmlHandle* parent, AmlHandle** handle) {
  if (!IsAmlHandle(parent) || !handle) return EFI_INVALID_PARAMETER;
  AmlHandle* previous = *handle;
  if (previous && previous->Signature != AML_HANDLE_OBJECT_SIGNATURE) return EFI_INVALID_PARAMETER;
  FoundChild found;
  EFI_STATUS status;
  if (parent->Signature == AML_HANDLE_ROOT_SIGNATURE) {
    UINT8* from = parent->Start;
    if (previous) {
      // Past the parent's end the scan finds nothing; an address that wraps counts as past it.
      UINTN end = reinterpret_cast<UINTN>(previous->Start) + previous->Extent;
      from = end < reinterpret_cast<UINTN>(previous->Start) ? parent->Start + parent->Extent
                                                             : previous->Start + previous->Extent;
    }
    status = NextBodyObject(parent, from, &found);
  } else {
    status = NextChildOf(parent, previous, &found);
  }
  if (status != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  if (!found.At) {
    *handle = nullptr;
    return EFI_SUCCESS;
  }
  UINTN size = found.Size;
  if (size == 0) {
    // A body object: measured here, as OpenObjectAt would (its row is already known).
    AmlOperand whole;
    UINTN limit = parent->Extent - static_cast<UINTN>(found.At - parent->Start);
    if (ParseObject(found.Row, found.At, limit, AML_INDEX_ALL, &whole) != EFI_SUCCESS || whole.Size == 0) {
      return EFI_INVALID_PARAMETER;
    }
    size = whole.Size;
  }
  AmlHandle* h = NewHandle(AML_HANDLE_OBJECT_SIGNATURE, found.At, size, found.Row);
  if (!h) return EFI_OUT_OF_RESOURCES;
  *handle = h;
  return EFI_SUCCESS;
}

EFI_STATUS AmlGetOption(const AmlHandle* handle, UINTN index, EFI_ACPI_DATA_TYPE* dataType, const void** data,
                        UINTN* dataSize) {
  if (!handle || handle->Signature != AML_HANDLE_OBJECT_SIGNATURE || !dataType || !data || !dataSize) {
    return EFI_INVALID_PARAMETER;
  }
  // An index past the last operand counts as success with type NONE, and data and size keep their
  // old values. This lets a caller count up until it meets NONE.
  if (index > handle->OpcodeRow->OperandCount) {
    *dataType = EFI_ACPI_DATA_TYPE_NONE;
    return EFI_SUCCESS;
  }
  AmlOperand operand;
  if (ParseObject(handle->OpcodeRow, handle->Start, handle->Extent, index, &operand) != EFI_SUCCESS) {
    return EFI_INVALID_PARAMETER;
  }
  *dataType = operand.Type;
  *data = operand.Data;
  *dataSize = operand.Size;
  return EFI_SUCCESS;
}

// Overwrites an operand in place, so its size in the table never changes. Shorter data replaces
// only the first bytes and leaves the rest as they were.
EFI_STATUS AmlSetOption(AmlHandle* handle, UINTN index, const void* data, UINTN dataSize) {
  if (!handle || handle->Signature != AML_HANDLE_OBJECT_SIGNATURE) return EFI_INVALID_PARAMETER;
  if (index > handle->OpcodeRow->OperandCount) return EFI_INVALID_PARAMETER;
  if (!data && dataSize != 0) return EFI_INVALID_PARAMETER;
  AmlOperand operand;
  if (ParseObject(handle->OpcodeRow, handle->Start, handle->Extent, index, &operand) != EFI_SUCCESS ||
      operand.Type == EFI_ACPI_DATA_TYPE_NONE) {
    return EFI_INVALID_PARAMETER;
  }
  // A one-byte operand such as an operation region's space refuses two bytes before anything is
  // written.
  if (dataSize > operand.Size) return EFI_BAD_BUFFER_SIZE;
  if (dataSize) CopyMem(operand.Data, data, dataSize);
  // Set even when no bytes were copied. The table's checksum remains stale until the handle is
  // closed.
  handle->Changed = TRUE;
  return EFI_SUCCESS;
}
