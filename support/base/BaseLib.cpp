#include "support/base/BaseLib.h"

#include "support/hw/HwAccess.h"

// The compiler's own routines: the C library's in the host builds (where AddressSanitizer checks
// each call's whole range at once), the image's rep-string routines and memmove loop in the efi
// build (support/base/CRuntime.cpp). A NULL buffer with length 0 is allowed and never passed on.
void ZeroMem(void* buffer, UINTN length) {
  if (length != 0) __builtin_memset(buffer, 0, length);
}

void CopyMem(void* destination, const void* source, UINTN length) {
  if (destination == source || length == 0) return;
  __builtin_memmove(destination, source, length);
}

void SetMem(void* buffer, UINTN length, UINT8 value) {
  if (length != 0) __builtin_memset(buffer, value, length);
}

void SetMem32(void* buffer, UINTN length, UINT32 value) {
  auto* p = static_cast<UINT8*>(buffer);
  // Stops at the last whole word: with length 10, bytes 8 and 9 keep their old contents.
  for (UINTN i = 0; i + 4 <= length; i += 4) __builtin_memcpy(p + i, &value, 4);
}

void SetMem64(void* buffer, UINTN length, UINT64 value) {
  auto* p = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i + 8 <= length; i += 8) __builtin_memcpy(p + i, &value, 8);
}

INTN CompareMem(const void* a, const void* b, UINTN length) {
  const auto* x = static_cast<const UINT8*>(a);
  const auto* y = static_cast<const UINT8*>(b);
  for (UINTN i = 0; i < length; ++i) {
    if (x[i] != y[i]) return static_cast<INTN>(x[i]) - static_cast<INTN>(y[i]);
  }
  return 0;
}

UINTN HexCharValue(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  // Folds the whole lower-case range, so 'g' gives 16; the hex parser therefore tests for a hex
  // digit first.
  if (c >= u'a' && c <= u'z') c = static_cast<CHAR16>(c - u'a' + u'A');
  return static_cast<UINTN>(c - u'A' + 10);
}

INTN HighBitSet64(UINT64 value) { return value == 0 ? -1 : 63 - __builtin_clzll(value); }

UINTN StrLenBounded(const CHAR16* s) {
  if (s == nullptr) return 0;
  UINTN n = 0;
  while (s[n] != 0) {
    // Checked after counting, so exactly 1,000,000 characters still pass; one more ends the scan.
    if (++n > STRING_MAX_LENGTH) return STRING_MAX_LENGTH + 1;
  }
  return n;
}

namespace {
bool IsHexDigit(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }
}  // namespace

EFI_STATUS StrHexToUint64(const CHAR16* s, UINT64* value) {
  if (s == nullptr || value == nullptr || StrLenBounded(s) > STRING_MAX_LENGTH) return EFI_INVALID_PARAMETER;
  const CHAR16* start = s;
  while (*s == u' ' || *s == u'\t') ++s;
  while (*s == u'0') ++s;
  if (*s == u'x' || *s == u'X') {
    // "x" counts as a prefix only right after a '0' of the string itself.
    if (s == start || s[-1] != u'0') {
      *value = 0;
      // Without a valid prefix no digits have been read, so the value is 0 and the call still
      // succeeds.
      return EFI_SUCCESS;
    }
    ++s;
  }
  UINT64 result = 0;
  for (; IsHexDigit(*s); ++s) {
    UINT64 digit = HexCharValue(*s);
    // Tested before multiplying, since the product would wrap. At result 0x0FFFFFFFFFFFFFFF the
    // digit F still fits and gives 2^64-1; any further digit is refused.
    if (result > (~0ULL - digit) / 16) {
      *value = ~0ULL;
      return EFI_UNSUPPORTED;
    }
    result = result * 16 + digit;
  }
  *value = result;
  return EFI_SUCCESS;
}

UINTN AsciiStrnLen(const CHAR8* s, UINTN bound) {
  if (s == nullptr || bound == 0) return 0;
  UINTN n = 0;
  while (n < bound && s[n] != 0) ++n;
  return n;
}

EFI_STATUS AsciiStrCpyS(CHAR8* destination, UINTN destinationSize, const CHAR8* source) {
  if (destination == nullptr || source == nullptr || destinationSize == 0 || destinationSize > STRING_MAX_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  // Bounded by the destination size, so a result equal to it means no room for the NUL: size 3
  // refuses "abc", size 4 takes it.
  UINTN length = AsciiStrnLen(source, destinationSize);
  if (length >= destinationSize) return EFI_BUFFER_TOO_SMALL;
  auto d = reinterpret_cast<uintptr_t>(destination);
  auto s = reinterpret_cast<uintptr_t>(source);
  // The source counts with its NUL, the destination with its full capacity, so a source starting
  // in the unused tail is refused too.
  if ((d >= s && d < s + length + 1) || (s >= d && s < d + destinationSize)) return EFI_ACCESS_DENIED;
  CopyMem(destination, source, length + 1);
  return EFI_SUCCESS;
}

void AsmCpuid(UINT32 leaf, UINT32 subLeaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  Hw().Cpuid(leaf, subLeaf, eax, ebx, ecx, edx);
}
UINT64 AsmReadCr0() { return Hw().ReadCr0(); }
void AsmWriteCr0(UINT64 value) { Hw().WriteCr0(value); }
UINT64 AsmReadCr4() { return Hw().ReadCr4(); }
void AsmWriteCr4(UINT64 value) { Hw().WriteCr4(value); }
void CpuFlushTlb() { Hw().WriteCr3(Hw().ReadCr3()); }

namespace {
constexpr UINT64 CR0_NW = 1ULL << 29;
constexpr UINT64 CR0_CD = 1ULL << 30;
}  // namespace

void AsmEnableCache() {
  Hw().Wbinvd();
  Hw().WriteCr0(Hw().ReadCr0() & ~(CR0_CD | CR0_NW));
}
void AsmDisableCache() {
  // CD is set and NW cleared in a single write, as the processor faults on NW without CD. The
  // flush comes after it, so that no new lines are filled behind the flush.
  Hw().WriteCr0((Hw().ReadCr0() | CR0_CD) & ~CR0_NW);
  Hw().Wbinvd();
}
void EnableInterrupts() { Hw().EnableInterrupts(); }
void DisableInterrupts() { Hw().DisableInterrupts(); }
UINT64 AsmReadFlags() { return Hw().ReadFlags(); }
void CpuPause() { Hw().Pause(); }
UINT64 AsmReadTsc() { return Hw().ReadTsc(); }
