// FindPath: an ACPI path text is turned into an AML NameString and looked up in a temporary tree
// of the names that the objects in question define. Nothing is kept between calls.
//
// A name defined twice in one scope keeps the node of its first definition, and the children
// of the second definition are entered under that same node, so relative names among them
// still resolve (the lookup finds the first definition of a name).
#include <stddef.h>

#include "acpitable/aml/Aml.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"

namespace {

// Lists are circular with the head as a link: an empty one points at itself, so appending needs no
// null checks.
void ListInit(AmlListLink* head) { head->Forward = head->Back = head; }
bool ListEmpty(const AmlListLink* head) { return head->Forward == head; }
void ListAppend(AmlListLink* head, AmlListLink* link) {
  link->Forward = head;
  link->Back = head->Back;
  head->Back->Forward = link;
  head->Back = link;
}
// Only valid for a link that really is some node's SiblingLink; a ChildList head passed here would
// give a wrong address.
AmlNameNode* NodeOfSibling(AmlListLink* link) {
  return reinterpret_cast<AmlNameNode*>(reinterpret_cast<UINT8*>(link) - offsetof(AmlNameNode, SiblingLink));
}

bool IsAslNameChar(CHAR8 c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

UINT32 SegmentValue(const UINT8* seg) {
  return static_cast<UINT32>(seg[0]) | (static_cast<UINT32>(seg[1]) << 8) | (static_cast<UINT32>(seg[2]) << 16) |
         (static_cast<UINT32>(seg[3]) << 24);
}

// Slot of (parent, segment) in an index of `count` slots (a power of two).
UINTN SlotOf(const AmlNameNode* parent, const UINT8* seg, UINTN count) {
  // The parent's address is part of the hash because one index serves the whole tree, where the
  // same segment may occur under many parents.
  UINT64 h = (static_cast<UINT64>(reinterpret_cast<UINTN>(parent)) >> 4) * 0x9E3779B97F4A7C15ull;
  h ^= SegmentValue(seg) * 0xC2B2AE3D27D4EB4Full;
  // The mask below keeps only low bits, and multiplication carries differences only upwards, so
  // high bits are folded down first.
  h ^= h >> 29;
  return static_cast<UINTN>(h) & (count - 1);
}

// Linear probing from the hashed slot. An empty slot proves the name absent because entries are
// never removed singly, and the loop ends because ReserveSlot keeps at least half the slots empty.
AmlNameNode* FindChild(AmlNameNode* node, const UINT8* seg) {
  const AmlNameTree* tree = node->Tree;
  if (tree->SlotCount == 0) return nullptr;
  for (UINTN i = SlotOf(node, seg, tree->SlotCount);; i = (i + 1) & (tree->SlotCount - 1)) {
    AmlNameNode* n = tree->Slots[i];
    if (!n) return nullptr;
    if (n->Up == node && CompareMem(n->NameSeg, seg, 4) == 0) return n;
  }
}

}  // namespace

// Nodes are carved from blocks that never move or grow, so the pointers held in lists and in the
// index stay valid until the whole tree is freed.
struct AmlNameBlock {
  AmlNameBlock* Next;
  AmlNameNode Nodes[AML_NAME_BLOCK_NODES];
};

namespace {

// Room in the index for one more entry: it is kept at most half full, doubling when it would
// pass that. Returns false when the pool is exhausted (the index is unchanged).
bool ReserveSlot(AmlNameTree* tree) {
  // With 64 slots, the 32nd entry still fits (32 * 2 = 64), while the 33rd doubles the index to
  // 128. An empty tree fails the test too and gets its first 64.
  if ((tree->Entries + 1) * 2 <= tree->SlotCount) return true;
  UINTN count = tree->SlotCount ? tree->SlotCount * 2 : 64;
  auto* slots = static_cast<AmlNameNode**>(PoolAllocateZeroed(count * sizeof(AmlNameNode*)));
  if (!slots) return false;
  for (UINTN i = 0; i < tree->SlotCount; ++i) {
    AmlNameNode* n = tree->Slots[i];
    if (!n) continue;
    // The slot depends on the slot count, so each entry is hashed again rather than copied to its
    // old position.
    UINTN j = SlotOf(n->Up, n->NameSeg, count);
    while (slots[j]) j = (j + 1) & (count - 1);
    slots[j] = n;
  }
  if (tree->Slots) PoolFree(tree->Slots);
  tree->Slots = slots;
  tree->SlotCount = count;
  return true;
}

AmlNameNode* TakeNode(AmlNameTree* tree) {
  // Used counts nodes taken from the newest block only, the one at the head of the list; older
  // blocks are full.
  if (!tree->Blocks || tree->Used == AML_NAME_BLOCK_NODES) {
    auto* block = static_cast<AmlNameBlock*>(PoolAllocate(sizeof(AmlNameBlock)));
    if (!block) return nullptr;
    block->Next = tree->Blocks;
    tree->Blocks = block;
    tree->Used = 0;
  }
  AmlNameNode* node = &tree->Blocks->Nodes[tree->Used++];
  // Clearing leaves Start null, which marks a name that no object has defined yet. AddObjectName
  // and ResolvePath both test for it.
  SetMem(node, sizeof *node, 0);
  return node;
}

void InitNode(AmlNameNode* node, const UINT8* nameSeg, AmlNameNode* up, AmlNameTree* tree) {
  node->Signature = AML_NAME_NODE_SIGNATURE;
  CopyMem(node->NameSeg, nameSeg, 4);
  ListInit(&node->ChildList);
  ListInit(&node->SiblingLink);
  node->Up = up;
  node->Tree = tree;
  // Appending keeps children in order of entry; ResolvePath relies on this when it takes the
  // root's first child.
  if (up) ListAppend(&up->ChildList, &node->SiblingLink);
}

}  // namespace

// Returns 1 to 4 for a usable segment. 0 stands for both an empty segment and a refused one, since
// the caller rejects either.
UINTN AslSegmentLength(const CHAR8* s) {
  UINTN n = 0;
  while (s[n] != 0 && s[n] != '.') {
    if (!IsAslNameChar(s[n]) || n == 4) return 0;
    ++n;
  }
  if (n == 4 && (s[0] >= '0' && s[0] <= '9')) return 0;
  return n;
}

// Works in two passes: the first checks the text and counts segments so that the buffer can be
// sized exactly, the second writes. On success the caller owns *aml and releases it with PoolFree;
// on failure *aml is left alone.
EFI_STATUS AslPathToAml(const CHAR8* text, UINT8** aml) {
  if (!text || !aml) return EFI_INVALID_PARAMETER;
  UINTN pos = 0, prefixes = 0;
  bool root = false;
  if (text[0] == '\\') {
    root = true;
    pos = 1;
  } else {
    while (text[pos] == '^') ++pos;
    prefixes = pos;
  }
  UINTN segStart = pos, segments = 0;
  while (text[pos] != 0) {
    UINTN len = AslSegmentLength(text + pos);
    // The count is stored in a single byte after the multi-name prefix, hence the limit of 255.
    if (len == 0 || ++segments > 255) return EFI_INVALID_PARAMETER;
    pos += len;
    // Skipping one dot lets a trailing dot end the list, while in "A..B" the next segment starts
    // at a dot, has length 0 and is refused.
    if (text[pos] == '.') ++pos;
  }
  // For "\_SB.PCI0" this is 1 root byte + 1 dual prefix + 8 name bytes + 1 terminator = 11.
  UINTN size = (root ? 1 : prefixes) + (segments > 2 ? 2 : segments == 2 ? 1 : 0) + 4 * segments + 1;
  auto* out = static_cast<UINT8*>(PoolAllocate(size));
  if (!out) return EFI_OUT_OF_RESOURCES;
  UINTN o = 0;
  if (root) out[o++] = AML_ROOT_CHAR;
  for (UINTN i = 0; i < prefixes; ++i) out[o++] = AML_PARENT_PREFIX_CHAR;
  if (segments > 2) {
    out[o++] = AML_MULTI_NAME_PREFIX;
    out[o++] = static_cast<UINT8>(segments);
  } else if (segments == 2) {
    out[o++] = AML_DUAL_NAME_PREFIX;
  }
  pos = segStart;
  for (UINTN s = 0; s < segments; ++s) {
    UINTN len = AslSegmentLength(text + pos);
    for (UINTN k = 0; k < 4; ++k) {
      // Short segments are padded with '_' and letters are raised to upper case, so "pci" becomes
      // "PCI_" and compares equal to the four-byte names in the AML.
      CHAR8 c = k < len ? text[pos + k] : '_';
      if (c >= 'a' && c <= 'z') c = static_cast<CHAR8>(c - 'a' + 'A');
      out[o++] = static_cast<UINT8>(c);
    }
    pos += len;
    if (text[pos] == '.') ++pos;
  }
  // With no segments this 0 is itself the empty name that WalkNamePath expects; otherwise it lets
  // ResolvePath measure the string.
  out[o++] = 0;
  *aml = out;
  return EFI_SUCCESS;
}

// The root has no parent and is not entered in the index, so it is reached only through its
// pointer or through Up.
AmlNameNode* NewTreeRoot(AmlNameTree* tree, const UINT8* nameSeg) {
  AmlNameNode* node = TakeNode(tree);
  if (node) InitNode(node, nameSeg, nullptr, tree);
  return node;
}

AmlNameNode* NewNameNode(const UINT8* nameSeg, AmlNameNode* up) {
  AmlNameTree* tree = up->Tree;
  // Reserving before taking a node means a failure leaves no half-entered node, and guarantees the
  // probe below a free slot. The slot must be computed afterwards, as this call may change
  // SlotCount.
  if (!ReserveSlot(tree)) return nullptr;
  AmlNameNode* node = TakeNode(tree);
  if (!node) return nullptr;
  InitNode(node, nameSeg, up, tree);
  UINTN i = SlotOf(up, nameSeg, tree->SlotCount);
  while (tree->Slots[i]) i = (i + 1) & (tree->SlotCount - 1);
  tree->Slots[i] = node;
  ++tree->Entries;
  return node;
}

// Follows a NameString from root or current. With create set, missing segments are added on the
// way; without it, a missing segment gives EFI_SUCCESS and a null node, so that an error status
// means bad path data rather than an absent name.
EFI_STATUS WalkNamePath(const UINT8* path, UINTN pathSize, AmlNameNode* root, AmlNameNode* current, bool create,
                        AmlNameNode** node) {
  ByteReader r(path, pathSize);
  UINT8 c;
  AmlNameNode* at = current;
  if (!r.PeekAt(0, &c)) return EFI_INVALID_PARAMETER;
  if (c == AML_ROOT_CHAR) {
    at = root;
    (void)r.Skip(1);
  } else {
    while (r.PeekAt(r.Offset(), &c) && c == AML_PARENT_PREFIX_CHAR) {
      // The root has no Up, so surplus parent prefixes stay at the root instead of failing.
      if (at->Up) at = at->Up;
      (void)r.Skip(1);
    }
  }
  if (!r.U8(&c)) return EFI_INVALID_PARAMETER;
  UINTN segments;
  if (c == AML_DUAL_NAME_PREFIX) {
    segments = 2;
  } else if (c == AML_MULTI_NAME_PREFIX) {
    UINT8 count;
    if (!r.U8(&count)) return EFI_INVALID_PARAMETER;
    segments = count;
  } else if (c == 0) {
    *node = at;
    return EFI_SUCCESS;
  } else {
    // The byte just read is the first character of the only segment, so the reader steps back to
    // read all four together.
    segments = 1;
    (void)r.Seek(r.Offset() - 1);
  }
  for (UINTN s = 0; s < segments; ++s) {
    UINT8 seg[4];
    if (!r.Bytes(seg, 4)) return EFI_INVALID_PARAMETER;
    AmlNameNode* next = FindChild(at, seg);
    if (!next) {
      if (!create) {
        *node = nullptr;
        return EFI_SUCCESS;
      }
      next = NewNameNode(seg, at);
      if (!next) return EFI_OUT_OF_RESOURCES;
    }
    at = next;
  }
  *node = at;
  return EFI_SUCCESS;
}

// The nodes, root included, live in the blocks, so every node pointer is dead afterwards. The tree
// structure belongs to the caller and is only reset.
void FreeNameTree(AmlNameNode* root) {
  if (!root) return;
  AmlNameTree* tree = root->Tree;
  for (AmlNameBlock* b = tree->Blocks; b;) {
    AmlNameBlock* next = b->Next;
    PoolFree(b);
    b = next;
  }
  if (tree->Slots) PoolFree(tree->Slots);
  *tree = AmlNameTree{};
}

// Enters the object's name under current, then the names in its body. An object whose opcode
// defines no name adds nothing, and its body is not searched.
EFI_STATUS AddObjectName(AmlNameTreeBuild* build, const AmlHandle* handle, AmlNameNode* current, UINTN depth) {
  const AmlOpcodeInfo* row = handle->OpcodeRow;
  if (!(row->Flags & OPC_NAMED)) return EFI_SUCCESS;
  UINTN nameIndex = 0;
  for (UINTN i = 1; i <= row->OperandCount; ++i) {
    // Operand indexes start at 1, with the formats stored from 0. If several operands are names,
    // the last one is used.
    if (row->OperandFormat[i - 1] == ARG_NAME) nameIndex = i;
  }
  AmlOperand name;
  if (ParseObject(row, handle->Start, handle->Extent, nameIndex, &name) != EFI_SUCCESS || name.Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  AmlNameNode* node;
  EFI_STATUS status = WalkNamePath(name.Data, name.Size, build->Root, current, true, &node);
  if (status != EFI_SUCCESS) {
    // Only pool exhaustion is recorded as fatal here; a bad name merely ends the body that holds
    // it.
    if (status == EFI_OUT_OF_RESOURCES) build->Fatal = status;
    return status;
  }
  // The first definition keeps the node. A Scope opens a name without defining it, so a name seen
  // only in Scopes has a node but no Start and is reported as not found.
  if (!node->Start && row->LeadByte != AML_SCOPE_OP) {
    node->Start = handle->Start;
    node->Extent = handle->Extent;
    node->OpcodeRow = row;
  }
  return AddChildNames(build, handle, node, depth);
}

EFI_STATUS AddChildNames(AmlNameTreeBuild* build, const AmlHandle* handle, AmlNameNode* current, UINTN depth) {
  if (!(handle->OpcodeRow->Flags & OPC_CHILDREN)) return EFI_SUCCESS;
  if (depth >= AML_MAX_DEPTH) {
    // Recorded in Fatal because enclosing bodies drop an ordinary error status; this one has to
    // stop the whole build. The limit bounds the recursion between AddObjectName and
    // AddChildNames.
    build->Fatal = EFI_INVALID_PARAMETER;
    return EFI_INVALID_PARAMETER;
  }
  UINT8* body;
  if (ObjectBodyStart(handle, &body) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  UINT8* end = handle->Start + handle->Extent;
  while (body < end) {
    AmlHandle child;
    if (ViewObjectAt(body, static_cast<UINTN>(end - body), &child) != EFI_SUCCESS) {
      break;  // a bare name or malformed AML ends this body
    }
    EFI_STATUS status = AddObjectName(build, &child, current, depth + 1);
    body += child.Extent;
    // Names already entered from this body are kept. Unless Fatal is set, the caller sees success
    // and goes on with the object after this one.
    if (status != EFI_SUCCESS) break;
  }
  return build->Fatal != EFI_SUCCESS ? build->Fatal : EFI_SUCCESS;
}

EFI_STATUS ResolvePath(const AmlHandle* handle, const UINT8* path, bool fromRoot, UINT8** address) {
  static constexpr UINT8 kRootName[4] = {AML_ROOT_CHAR, 0, 0, 0};
  *address = nullptr;
  // An object that defines no name gives a tree of the root alone, whose node is no object: no
  // path names anything in it, so there is nothing to build.
  if (!(handle->OpcodeRow->Flags & OPC_NAMED)) return EFI_SUCCESS;
  AmlNameTree tree = {};
  AmlNameNode* root = NewTreeRoot(&tree, kRootName);
  if (!root) return EFI_OUT_OF_RESOURCES;
  AmlNameTreeBuild build = {root, EFI_SUCCESS};
  EFI_STATUS status = AddObjectName(&build, handle, root, 0);
  if (status != EFI_SUCCESS) {
    FreeNameTree(root);
    return build.Fatal == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
  }
  AmlNameNode* start = fromRoot ? root : (ListEmpty(&root->ChildList) ? nullptr : NodeOfSibling(root->ChildList.Forward));
  if (start) {
    AmlNameNode* node;
    // The path comes from AslPathToAml: no 0 byte before its terminating one.
    UINTN pathSize = AsciiStrnLen(reinterpret_cast<const CHAR8*>(path), ~static_cast<UINTN>(0) >> 1) + 1;
    status = WalkNamePath(path, pathSize, root, start, false, &node);
    if (status == EFI_SUCCESS && node && node->Start) *address = node->Start;
  }
  FreeNameTree(root);
  return status == EFI_OUT_OF_RESOURCES ? status : (status == EFI_SUCCESS ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

// Searches the top-level objects in order, each with its own tree, and stops at the first that
// defines the path. An object that fails to parse before then fails the whole search.
EFI_STATUS FindPathFromRoot(const AmlHandle* body, const UINT8* path, AmlHandle** out) {
  // The root alone names the body itself, which no tree node would report, so the caller gets a
  // separate handle to it.
  if (path[0] == AML_ROOT_CHAR && path[1] == 0) return CopyAmlHandle(body, out);
  UINT8* from = body->Start;
  for (;;) {
    UINT8* at;
    if (NextRootChild(body, from, &at) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
    if (!at) {
      *out = nullptr;
      return EFI_SUCCESS;
    }
    AmlHandle child;
    if (ViewObjectAt(at, body->Extent - static_cast<UINTN>(at - body->Start), &child) != EFI_SUCCESS) {
      return EFI_INVALID_PARAMETER;
    }
    UINT8* address;
    EFI_STATUS status = ResolvePath(&child, path, true, &address);
    UINT8* childEnd = child.Start + child.Extent;
    if (status != EFI_SUCCESS) return status;
    // The found object lies inside this child, so the child's end bounds it.
    if (address) return OpenObjectAt(address, static_cast<UINTN>(childEnd - address), out);
    from = childEnd;
  }
}

EFI_STATUS AmlFindPath(AmlHandle* handleIn, const CHAR8* acpiPath, AmlHandle** handleOut) {
  if (!handleIn || !acpiPath || !handleOut) return EFI_INVALID_PARAMETER;
  if (!IsAmlHandle(handleIn)) return EFI_INVALID_PARAMETER;
  UINT8* path;
  EFI_STATUS status = AslPathToAml(acpiPath, &path);
  if (status != EFI_SUCCESS) return status;
  // From a table body even a relative path starts at the root; from any other handle only names
  // inside that object can be found.
  if (handleIn->Signature == AML_HANDLE_ROOT_SIGNATURE) {
    status = FindPathFromRoot(handleIn, path, handleOut);
  } else {
    UINT8* address;
    status = ResolvePath(handleIn, path, false, &address);
    if (status == EFI_SUCCESS) {
      if (!address) {
        *handleOut = nullptr;
      } else {
        UINTN offset = static_cast<UINTN>(address - handleIn->Start);
        status = OpenObjectAt(address, handleIn->Extent - offset, handleOut);
      }
    }
  }
  // The result refers to the table's AML and not to the converted path, so the path is freed on
  // success and failure alike.
  PoolFree(path);
  return status;
}
