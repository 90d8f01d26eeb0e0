// AML access for the SDT protocol: the opcode table that describes every AML object the driver
// understands, the bounds-checked parser over it, AML handles and the operations on them
// (children, operands, patching), and path lookup through a temporary name tree.
//
// Everything here reads AML that lies in stored ACPI tables and treats it as outside data: each
// object is measured against the room its parent (or the table) leaves it, so a malformed
// object gives EFI_INVALID_PARAMETER and nothing is changed. Parsing recurses into nested
// operand objects and the name tree recurses into object bodies; both stop at AML_MAX_DEPTH.
//
// A handle points straight into a stored table. It must not be used after that table has been
// uninstalled: uninstalling frees the memory the handle points into, and open handles are not
// tracked.
#pragma once

#include "acpitable/aml/AcpiSdt.h"

// Operand formats of AmlOpcodeInfo.OperandFormat.
enum : UINT32 {
  ARG_NONE = 0,
  ARG_OPCODE = 1,
  ARG_U8 = 2,
  ARG_U16 = 3,
  ARG_U32 = 4,
  ARG_U64 = 5,
  ARG_NAME = 6,    // NameString
  ARG_STRING = 7,  // zero-terminated ASCII string
  ARG_OBJECT = 8,  // an AML object or a name
};

// Flags of AmlOpcodeInfo.
enum : UINT32 {
  OPC_PKGLEN = 0x1,       // a PkgLength follows the opcode
  OPC_NAME_LEAD = 0x2,    // the byte starts a NameString and is no opcode
  OPC_CHILDREN = 0x4,     // a list of child objects follows the operands
  OPC_NAMED = 0x10000,    // the object defines a name
};

struct AmlOpcodeInfo {
  UINT8 LeadByte;
  UINT8 SecondByte;  // second byte after the extended-opcode prefix 0x5B, else 0
  UINT32 OperandCount;
  UINT32 OperandFormat[6];
  UINT32 Flags;
};

inline constexpr UINTN AML_OPCODE_COUNT = 144;
extern const AmlOpcodeInfo AmlOpcodeTable[AML_OPCODE_COUNT];

// Deepest nesting of operand objects, and of object bodies in the name tree, that is accepted.
// Real tables nest a few dozen levels at most; hostile AML could nest until the stack overflows.
// Each level of either costs about 270 bytes of stack on x64, so the two bounds together stay
// near 70 KB, inside a DXE stack.
inline constexpr UINTN AML_MAX_DEPTH = 128;

inline constexpr UINT8 AML_EXT_OP_PREFIX = 0x5B;
inline constexpr UINT8 AML_ROOT_CHAR = 0x5C;
inline constexpr UINT8 AML_PARENT_PREFIX_CHAR = 0x5E;
inline constexpr UINT8 AML_DUAL_NAME_PREFIX = 0x2E;
inline constexpr UINT8 AML_MULTI_NAME_PREFIX = 0x2F;
inline constexpr UINT8 AML_SCOPE_OP = 0x10;

inline constexpr UINT32 AML_HANDLE_ROOT_SIGNATURE = Signature32('E', 'A', 'R', 'H');    // table body
inline constexpr UINT32 AML_HANDLE_OBJECT_SIGNATURE = Signature32('E', 'A', 'H', 'S');  // AML object
inline constexpr UINT32 AML_NAME_NODE_SIGNATURE = Signature32('E', 'A', 'M', 'L');

inline constexpr UINTN ACPI_TABLE_HEADER_SIZE = 36;

struct AmlHandle {
  UINT32 Signature;
  UINT8* Start;    // table body: the byte after the header; object: its first opcode byte
  UINTN Extent;    // table body: Length - 36; object: its whole size
  const AmlOpcodeInfo* OpcodeRow;  // null for a table body
  BOOLEAN Changed;                 // set by SetOption; Close then fixes the table checksum
};

// One operand (or a whole object) as the parser found it.
struct AmlOperand {
  EFI_ACPI_DATA_TYPE Type;
  UINT8* Data;
  UINTN Size;
};

// Index value for ParseObject asking for the size of the whole object.
inline constexpr UINTN AML_INDEX_ALL = ~static_cast<UINTN>(0);

// Index of the first row whose LeadByte is `lead` (AML_OPCODE_COUNT when none is).
UINTN AmlFirstRowOf(UINT8 lead);

// The row for the object at p (limit bytes available), or null: an unknown opcode, or an
// extended-opcode prefix with no room for its second byte.
const AmlOpcodeInfo* FindOpcodeInfo(const UINT8* p, UINTN limit);

// Decodes the PkgLength at p. Returns false when its bytes do not fit in limit.
bool DecodePkgLength(const UINT8* p, UINTN limit, UINT32* value, UINTN* used);

// Size of the NameString at p, or false: a bad name character, a name without segment (except
// the root "\" alone), or a name that does not fit in limit.
bool MeasureNameString(const UINT8* p, UINTN limit, UINTN* size);

// Operand `index` (1-based) of an object of `row` whose operand bytes start at q with `room`
// bytes left. Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER (malformed or nested too deeply).
EFI_STATUS ParseOperand(const AmlOpcodeInfo* row, UINT8* q, UINTN room, UINTN index, AmlOperand* out,
                        UINTN depth = 0);

// Operand `index` of the object of `row` at p (0 is the opcode), or with AML_INDEX_ALL the whole
// object (Size its length). The object must fit in limit bytes, with all its operands.
// Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER.
EFI_STATUS ParseObject(const AmlOpcodeInfo* row, UINT8* p, UINTN limit, UINTN index, AmlOperand* out,
                       UINTN depth = 0);

// First byte of the object's body (its child objects), after the last operand.
// Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER.
EFI_STATUS ObjectBodyStart(const AmlHandle* handle, UINT8** body);

// Fills `view` as OpenObjectAt would, without allocating (for walks that need no handle of their own).
// Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER.
EFI_STATUS ViewObjectAt(UINT8* p, UINTN limit, AmlHandle* view);

// A new "EAHS" handle on the object at p, which must fit in limit bytes.
// Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER (no row, a name, malformed), EFI_OUT_OF_RESOURCES.
EFI_STATUS OpenObjectAt(UINT8* p, UINTN limit, AmlHandle** handle);

// A new "EARH" handle on the body of the table at `table` (Length from its header).
// Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER (shorter than its header), EFI_OUT_OF_RESOURCES.
EFI_STATUS OpenTableBody(UINT8* table, AmlHandle** handle);

// A new handle with the same fields as `handle`. Returns: EFI_SUCCESS, EFI_OUT_OF_RESOURCES.
EFI_STATUS CopyAmlHandle(const AmlHandle* handle, AmlHandle** copy);

// Frees a handle (no checksum work).
void FreeAmlHandle(AmlHandle* handle);

// The next object in [start, handle end), stepping over names; *child null at the end.
// Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER.
EFI_STATUS NextRootChild(const AmlHandle* handle, UINT8* start, UINT8** child);

// The child of `parent` after `previous` (or the first one when previous is null): operand
// objects first, then the objects of its body; *child null when there is none.
// Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER.
EFI_STATUS NextObjectChild(const AmlHandle* parent, const AmlHandle* previous, UINT8** child);

// The SDT protocol's handle operations, independent of the table store.
EFI_STATUS AmlGetChild(AmlHandle* parent, AmlHandle** handle);
EFI_STATUS AmlGetOption(const AmlHandle* handle, UINTN index, EFI_ACPI_DATA_TYPE* dataType, const void** data,
                        UINTN* dataSize);
EFI_STATUS AmlSetOption(AmlHandle* handle, UINTN index, const void* data, UINTN dataSize);
EFI_STATUS AmlFindPath(AmlHandle* handleIn, const CHAR8* acpiPath, AmlHandle** handleOut);

// A valid AML handle, or null, from an outside EFI_ACPI_HANDLE.
inline AmlHandle* AsAmlHandle(EFI_ACPI_HANDLE h) { return static_cast<AmlHandle*>(h); }
inline bool IsAmlHandle(const AmlHandle* h) {
  return h && (h->Signature == AML_HANDLE_ROOT_SIGNATURE || h->Signature == AML_HANDLE_OBJECT_SIGNATURE);
}

// Path lookup (the name tree). -------------------------------------------------------------

struct AmlListLink {
  AmlListLink* Forward;
  AmlListLink* Back;
};

struct AmlNameTree;

struct AmlNameNode {
  UINT32 Signature;
  UINT8 NameSeg[4];
  UINT8* Start;    // the object defining the name, or null (root, or a name seen only in a path or Scope)
  UINTN Extent;
  AmlListLink SiblingLink;
  AmlListLink ChildList;
  AmlNameNode* Up;
  const AmlOpcodeInfo* OpcodeRow;
  AmlNameTree* Tree;  // the tree whose blocks and index hold the node
};

// The storage of one lookup's name tree: nodes come from pool blocks of AML_NAME_BLOCK_NODES, and
// an open-addressing index maps (parent, name segment) to the child, so that entering a scope of
// N names costs N lookups of constant time rather than N^2 / 2 comparisons. Built and freed
// within one FindPath call.
inline constexpr UINTN AML_NAME_BLOCK_NODES = 256;
struct AmlNameBlock;
struct AmlNameTree {
  AmlNameBlock* Blocks;  // the newest block first
  UINTN Used;            // nodes taken from the newest block
  AmlNameNode** Slots;   // SlotCount entries (a power of two), null = empty
  UINTN SlotCount;
  UINTN Entries;
};

// The root node of a new tree whose storage is `tree` (value-initialised by the caller).
AmlNameNode* NewTreeRoot(AmlNameTree* tree, const UINT8* nameSeg);

// 1 to 4 for a valid path segment at s (up to '.' or the end), 0 for an invalid one.
UINTN AslSegmentLength(const CHAR8* s);

// A new pool NameString for an ASL path text. Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER,
// EFI_OUT_OF_RESOURCES.
EFI_STATUS AslPathToAml(const CHAR8* text, UINT8** aml);

// A child of `up` (appended to its children), taken from up's tree storage and entered in its
// index. Returns null when the pool is exhausted.
AmlNameNode* NewNameNode(const UINT8* nameSeg, AmlNameNode* up);
// Finds (or with create makes) the node of `path` (a NameString of at most pathSize bytes).
// Returns: EFI_SUCCESS (*node null when absent), EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES.
EFI_STATUS WalkNamePath(const UINT8* path, UINTN pathSize, AmlNameNode* root, AmlNameNode* current, bool create,
                        AmlNameNode** node);
// Frees the root and every node below it (a tree's storage at once).
void FreeNameTree(AmlNameNode* root);

// Builds the tree of the names `handle` and the objects inside it define; see AmlPath.cpp.
struct AmlNameTreeBuild {
  AmlNameNode* Root;
  EFI_STATUS Fatal;  // a failure that ends the whole build: pool exhausted, nesting too deep
};
EFI_STATUS AddObjectName(AmlNameTreeBuild* build, const AmlHandle* handle, AmlNameNode* current, UINTN depth);
EFI_STATUS AddChildNames(AmlNameTreeBuild* build, const AmlHandle* handle, AmlNameNode* current, UINTN depth);

// The address of the object that defines `path` in the tree of `handle`, or null.
// Returns: EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES.
EFI_STATUS ResolvePath(const AmlHandle* handle, const UINT8* path, bool fromRoot, UINT8** address);
EFI_STATUS FindPathFromRoot(const AmlHandle* body, const UINT8* path, AmlHandle** out);
