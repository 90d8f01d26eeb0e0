// The wide hexadecimal parser on arbitrary UTF-16 text: never reads past the terminator, and
// agrees with a straightforward reference on the value and status.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/base/BaseLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<CHAR16> text(size / 2 + 1, 0);
  std::memcpy(text.data(), data, size / 2 * 2);
  UINT64 value = 0;
  EFI_STATUS status = StrHexToUint64(text.data(), &value);
  // Reference: the same rules written directly.
  size_t i = 0;
  while (text[i] == u' ' || text[i] == u'\t') ++i;
  size_t zeros = i;
  while (text[i] == u'0') ++i;
  bool hadZero = i > zeros || (i > 0 && text[i - 1] == u'0');
  UINT64 expect = 0;
  EFI_STATUS expectStatus = EFI_SUCCESS;
  if (text[i] == u'x' || text[i] == u'X') {
    if (!hadZero) {
      if (value != 0 || status != EFI_SUCCESS) std::abort();
      return 0;
    }
    ++i;
  }
  for (;; ++i) {
    CHAR16 c = text[i];
    int d = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'a' && c <= u'f') ? c - u'a' + 10 : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : -1;
    if (d < 0) break;
    if (expect > (UINT64_MAX - d) / 16) {
      expect = UINT64_MAX;
      expectStatus = EFI_UNSUPPORTED;
      break;
    }
    expect = expect * 16 + d;
  }
  if (value != expect || status != expectStatus) std::abort();
  return 0;
}
