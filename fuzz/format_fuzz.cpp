// The format engine on random formats with random 64-bit argument slots, narrow or wide, into a
// random capacity. Never a byte written at or past the capacity (the buffer is exactly that big,
// so AddressSanitizer sees any overrun), the text always ends in a NUL at the returned count, and
// the written count is the count-only count cut to the capacity.
//
// Input: mode byte (bit 0 wide format, bit 1 wide output), 2 bytes capacity, 8 slots of 8 bytes,
// 32 bytes of string data, then the format. Conversions that take a pointer (%a %s %S %g %t) get
// the string data (or NULL when the slot they would have used is odd); every other slot, "*"
// widths and precisions included, is a random 64-bit value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/format/Format.h"

namespace {

constexpr size_t HEADER = 1 + 2 + 8 * 8 + 32;

// Reads one format character as the engine does.
UINT32 At(const std::vector<UINT8>& format, size_t index, size_t width) {
  const size_t i = index * width;
  return width == 1 ? format[i] : static_cast<UINT32>(format[i]) | (static_cast<UINT32>(format[i + 1]) << 8);
}

// The argument slots the format consumes, in order.
std::vector<UINT64> AssignSlots(const std::vector<UINT8>& format, size_t width, const UINT64* random,
                                const UINT8* strings) {
  std::vector<UINT64> slots;
  size_t next = 0;
  auto integer = [&] { return random[next++ % 8]; };
  for (size_t i = 0; At(format, i, width) != 0;) {
    if (At(format, i++, width) != '%') continue;
    for (;;) {
      const UINT32 c = At(format, i, width);
      if (c == 0) break;
      ++i;
      if (c == '*') {
        slots.push_back(integer());
        continue;
      }
      if (c == ' ' || c == '+' || c == '-' || c == ',' || c == '.' || c == 'l' || c == 'L' || (c >= '0' && c <= '9'))
        continue;
      if (c == 'a' || c == 's' || c == 'S' || c == 'g' || c == 't') {
        slots.push_back((integer() & 1) != 0 ? 0 : reinterpret_cast<UINT64>(strings));
      } else if (c == 'c' || c == 'd' || c == 'u' || c == 'x' || c == 'X' || c == 'p' || c == 'r') {
        slots.push_back(integer());
      }
      break;
    }
  }
  return slots;
}

UINTN Run(void* buffer, UINTN capacity, UINTN mode, const void* format, std::vector<UINT64> slots) {
  // The Microsoft x64 argument list is a pointer to consecutive 8-byte slots.
  slots.push_back(0);
  FORMAT_VA_LIST list = reinterpret_cast<char*>(slots.data());
  return FormatCore(buffer, capacity, mode, format, list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < HEADER) return 0;
  const size_t formatWidth = (data[0] & 1) != 0 ? 2 : 1;
  const size_t outputWidth = (data[0] & 2) != 0 ? 2 : 1;
  const UINTN mode = (formatWidth == 2 ? FormatWide : 0) | (outputWidth == 2 ? OutputWide : 0);
  const UINTN capacity = static_cast<UINTN>(data[1]) | (static_cast<UINTN>(data[2]) << 8);
  UINT64 random[8];
  std::memcpy(random, data + 3, sizeof(random));
  // String data with a narrow and a wide NUL after it; 16 bytes or more for %g and %t.
  // Both buffers are sized at construction: a vector grown by resize keeps spare capacity past
  // its end, where ASan would not see a read past the terminator.
  std::vector<UINT8> strings(HEADER - (3 + 64) + 2, 0);
  std::memcpy(strings.data(), data + 3 + 64, HEADER - (3 + 64));

  const size_t formatBytes = (size - HEADER) / formatWidth * formatWidth;
  std::vector<UINT8> format(formatBytes + formatWidth, 0);
  std::memcpy(format.data(), data + HEADER, formatBytes);
  const std::vector<UINT64> slots = AssignSlots(format, formatWidth, random, strings.data());

  const UINTN counted = Run(nullptr, 0, mode | CountOnly, format.data(), slots);

  std::vector<UINT8> buffer(capacity * outputWidth);
  UINT8 none = 0xCC;
  void* target = capacity != 0 ? static_cast<void*>(buffer.data()) : static_cast<void*>(&none);
  const UINTN written = Run(target, capacity, mode, format.data(), slots);
  if (capacity == 0) {
    if (written != 0 || none != 0xCC) std::abort();
    return 0;
  }
  if (written >= capacity) std::abort();
  const UINTN expected = counted < capacity - 1 ? counted : capacity - 1;
  if (written != expected) std::abort();
  for (size_t b = 0; b < outputWidth; ++b)
    if (buffer[written * outputWidth + b] != 0) std::abort();
  return 0;
}
