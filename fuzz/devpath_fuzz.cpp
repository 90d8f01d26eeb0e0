// Device-path text on arbitrary bytes with an end node appended: the walk always terminates,
// never reads outside the buffer (ASan checks the exact-size heap copy) and frees what it takes.
// The text's pool comes from sim::Platform, which reports any buffer left behind or freed twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/platform/Platform.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"

namespace {

// Checks a returned text: present, NUL-terminated within a sane length, then frees it.
void Consume(CHAR16* text, bool mayBeNull) {
  if (text == nullptr) {
    if (!mayBeNull) std::abort();
    return;
  }
  size_t n = 0;
  while (text[n] != 0) ++n;
  if (n > (1u << 24)) std::abort();
  PoolFree(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A fresh platform per input: it keeps a record of every buffer it handed out (to tell a
  // double free from a foreign pointer), which a shared one would grow without bound, and each
  // input must leave its own with nothing outstanding and no mistake.
  sim::Platform platform;
  sim::Platform* env = &platform;
  FrameInit(env->SystemTable());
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
  if (env->OutstandingPools() != 0 || env->OutstandingPages() != 0 || !env->Mistakes().empty()) {
    for (const std::string& m : env->Mistakes()) std::fprintf(stderr, "mistake: %s\n", m.c_str());
    std::fprintf(stderr, "%zu pool buffer(s) outstanding\n", env->OutstandingPools());
    std::abort();
  }
  return 0;
}
