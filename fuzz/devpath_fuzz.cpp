// Device-path text on arbitrary bytes with an end node appended: the walk always terminates,
// never reads outside the buffer (ASan checks the exact-size heap copy) and frees what it takes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"

namespace {

long gLive = 0;  // pool blocks outstanding

EFI_STATUS EFIAPI FuzzAllocatePool(EFI_MEMORY_TYPE, UINTN size, void** out) {
  *out = std::malloc(size ? size : 1);
  ++gLive;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FuzzFreePool(void* p) {
  std::free(p);
  --gLive;
  return EFI_SUCCESS;
}

// Checks a returned text: present, NUL-terminated within a sane length, then frees it.
void Consume(CHAR16* text, bool mayBeNull) {
  if (text == nullptr) {
    if (!mayBeNull) std::abort();
    return;
  }
  size_t n = 0;
  while (text[n] != 0) ++n;
  if (n > (1u << 24)) std::abort();
  FuzzFreePool(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EFI_BOOT_SERVICES bs{};
  static EFI_SYSTEM_TABLE st{};
  bs.AllocatePool = FuzzAllocatePool;
  bs.FreePool = FuzzFreePool;
  st.BootServices = &bs;
  FrameInit(&st);
  if (size == 0) return 0;
  bool displayOnly = data[0] & 1;
  bool shortcuts = data[0] & 2;
  // The path: the remaining bytes, then an end node, in a heap block of exactly that size.
  std::vector<uint8_t> bytes(data + 1, data + size);
  const uint8_t end[4] = {0x7F, 0xFF, 4, 0};
  bytes.insert(bytes.end(), end, end + 4);
  auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());

  Consume(DevicePathTextBounded(path, bytes.size(), displayOnly, shortcuts), false);
  // A single node is trusted to lie inside its buffer, so only a first node that does is tried.
  UINT16 first = DevicePathNodeLength(path);
  if (first <= bytes.size()) {
    std::vector<uint8_t> node(bytes.begin(), bytes.begin() + (first < 4 ? 4 : first));
    Consume(DeviceNodeText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node.data()), displayOnly, shortcuts),
            true);
  }
  if (gLive != 0) std::abort();
  return 0;
}
