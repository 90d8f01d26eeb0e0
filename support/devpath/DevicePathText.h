// Device paths to their UEFI text form: one node, or a whole path. The text is built in a
// TextBuilder and handed to the caller, who frees it with PoolFree.
//
// Deliberate behaviour where the plain walk would be unsafe on bad input:
// - a node whose length field is below 4 ends the walk there (it would never advance, or step
//   backwards); the text produced so far is the result;
// - a node shorter than the fields its text function reads gets the generic form instead;
// - strings inside a node (file paths, iSCSI target names, URIs, BBS descriptions, expanded
//   ACPI strings, serial numbers) are read only up to the node's end;
// - DevicePathTextBounded also ends the walk at a node that runs past the given size.
#pragma once

#include "support/format/Format.h"
#include "support/uefi/DevicePath.h"

// The text under construction. Failed records that an append lost the text: the builder would
// start afresh on the next append, so every later append is skipped and the conversion yields NULL.
struct NodeTextOut {
  TextBuilder Builder;
  bool Failed;
};

// A text function of NodeTextTable.
using NODE_TEXT_FUNCTION = void (*)(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly,
                                    bool allowShortcuts);

struct NodeTextEntry {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinLength;  // bytes the text function reads; a shorter node gets the generic form
  NODE_TEXT_FUNCTION Function;
};

inline constexpr UINTN NODE_TEXT_TABLE_SIZE = 49;
extern const NodeTextEntry NodeTextTable[NODE_TEXT_TABLE_SIZE];

// The first entry matching type and sub-type, or NULL.
const NodeTextEntry* FindNodeText(UINT8 type, UINT8 subType);

// "HardwarePath(1", "Path(51,1", ... then ",XX" for each byte after the header, then ")".
void GenericNodeText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool allowShortcuts);

// The text of one node, or NULL when its text function produced nothing or an allocation failed.
CHAR16* DeviceNodeText(const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool allowShortcuts);

// The text of a whole path: nodes joined by "/", instances by ",". NULL for a NULL path or when
// an allocation failed; an allocated empty string when nothing was produced.
CHAR16* DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* path, bool displayOnly, bool allowShortcuts);

// As DevicePathText over a path known to lie within `size` bytes: a node reaching past them
// ends the walk (as a missing end node does).
CHAR16* DevicePathTextBounded(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN size, bool displayOnly,
                              bool allowShortcuts);
