// The node and path conversions on top of NodeTextTable.
#include "support/devpath/DevicePathText.h"

#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"

namespace {

constexpr UINTN UNBOUNDED = ~static_cast<UINTN>(0);

// Runs the node's text function, or the generic form when the node has no entry or is too short
// for the fields its function reads.
void RunNodeText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool allowShortcuts) {
  const NodeTextEntry* entry = FindNodeText(node->Type, node->SubType);
  if (entry != nullptr && DevicePathNodeLength(node) >= entry->MinLength) {
    entry->Function(out, node, displayOnly, allowShortcuts);
  } else {
    GenericNodeText(out, node, displayOnly, allowShortcuts);
  }
}

// The builder's text, or NULL (and the partial text freed) when an append failed.
CHAR16* Finish(NodeTextOut* out) {
  if (out->Failed) {
    if (out->Builder.Text != nullptr) PoolFree(out->Builder.Text);
    return nullptr;
  }
  return out->Builder.Text;
}

}  // namespace

CHAR16* DeviceNodeText(const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool allowShortcuts) {
  if (node == nullptr) return nullptr;
  NodeTextOut out{};
  RunNodeText(&out, node, displayOnly, allowShortcuts);
  return Finish(&out);
}

CHAR16* DevicePathTextBounded(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN size, bool displayOnly,
                              bool allowShortcuts) {
  if (path == nullptr) return nullptr;
  NodeTextOut out{};
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  UINTN offset = 0;
  while (size - offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + offset);
    if (IsDevicePathEnd(node)) break;
    UINT16 length = DevicePathNodeLength(node);
    // A length below the header would never advance; one past the known size would read
    // outside the path. Either ends the walk with the text so far.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > size - offset) break;

    bool endOfInstance = node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
    const TextBuilder& text = out.Builder;
    if (!endOfInstance && text.Text != nullptr && text.Length > 0 && text.Text[text.Length - 1] != u',') {
      if (TextBuilderAppend(&out.Builder, u"/") == nullptr) {
        out.Failed = true;
        break;
      }
    }
    // The text functions read an aligned private copy of the node.
    auto* copy = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocateCopy(length, node));
    if (copy == nullptr) {
      out.Failed = true;
      break;
    }
    RunNodeText(&out, copy, displayOnly, allowShortcuts);
    PoolFree(copy);
    if (out.Failed) break;
    offset += length;
  }
  CHAR16* result = Finish(&out);
  if (result == nullptr && !out.Failed) {
    result = static_cast<CHAR16*>(PoolAllocateZeroed(sizeof(CHAR16)));
  }
  return result;
}

CHAR16* DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* path, bool displayOnly, bool allowShortcuts) {
  return DevicePathTextBounded(path, UNBOUNDED, displayOnly, allowShortcuts);
}
