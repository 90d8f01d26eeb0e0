// Device-path text on arbitrary bytes with an end node appended: the walk always terminates,
// never reads outside the buffer (ASan checks the exact-size heap copy) and frees what it takes.
// The text's pool comes from sim::Platform, which reports any buffer left behind or freed twice.
//
// One input is one path text and one node text. The platform is built once per process: the
// library only allocates and frees pool, and after every input the platform must hold exactly
// what it held before (no buffer left, none freed twice, no other mistake), so nothing one input
// does reaches the next. Its record of freed buffers keeps one entry per address the heap hands
// out, and the heap hands addresses out again, so it stays bounded however long the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzPlatform.h"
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

sim::Platform* gPlatform;
fuzzplatform::Holdings* gIdle;  // what the platform holds between inputs

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gPlatform = new sim::Platform;
  gPlatform->trace().SetRecording(false);  // millions of inputs would fill it
  FrameInit(gPlatform->SystemTable());
  gIdle = new fuzzplatform::Holdings(fuzzplatform::HoldingsOf(*gPlatform));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool displayOnly = data[0] & 1;
  bool shortcuts = data[0] & 2;
  // The path: the remaining bytes, then an end node, in a heap block of exactly that size.
  // (Sized at construction: a vector grown by an insert keeps spare capacity past its end, where
  // ASan would not see a read.)
  std::vector<uint8_t> bytes(size - 1 + 4);
  std::memcpy(bytes.data(), data + 1, size - 1);
  const uint8_t end[4] = {0x7F, 0xFF, 4, 0};
  std::memcpy(bytes.data() + size - 1, end, 4);
  auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());

  Consume(DevicePathTextBounded(path, bytes.size(), displayOnly, shortcuts), false);
  // A single node is trusted to lie inside its buffer, so only a first node that does is tried.
  UINT16 first = DevicePathNodeLength(path);
  if (first <= bytes.size()) {
    std::vector<uint8_t> node(bytes.begin(), bytes.begin() + (first < 4 ? 4 : first));
    Consume(DeviceNodeText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node.data()), displayOnly, shortcuts),
            true);
  }
  fuzzplatform::CheckUnchanged(*gPlatform, *gIdle, "an input");
  return 0;
}
