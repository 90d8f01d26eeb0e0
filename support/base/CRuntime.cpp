// The four memory routines the compiler may call on its own for struct copies and
// initialisation. Only the efi build links this file: there is no C library in an image.
#include "support/uefi/UefiBase.h"

extern "C" {

void* memcpy(void* d, const void* s, size_t n) {
  void* ret = d;
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  return ret;
}

void* memset(void* d, int c, size_t n) {
  void* ret = d;
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return ret;
}

void* memmove(void* d, const void* s, size_t n) {
  auto* dp = static_cast<volatile unsigned char*>(d);
  const auto* sp = static_cast<const unsigned char*>(s);
  if (dp > sp && dp < sp + n) {
    for (size_t i = n; i > 0; --i) dp[i - 1] = sp[i - 1];
  } else {
    for (size_t i = 0; i < n; ++i) dp[i] = sp[i];
  }
  return d;
}

int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] - y[i];
  }
  return 0;
}
}
