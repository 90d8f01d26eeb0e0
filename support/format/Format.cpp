// The format engine. One routine serves all four combinations of narrow and wide format and
// output: characters are read and written through a byte pointer that steps by the character
// width (1 or 2 bytes, low byte first), so there is a single copy of the logic.
//
// Large widths and precisions (a "*" slot may hold 2^64 - 1) are safe: padding is counted
// arithmetically (saturating) and written only up to the writable end, so no loop runs longer
// than the output it can store.
#include "support/format/Format.h"

#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"

// Every image that links the engine carries it whole, used yet or not, so that which images
// have it is fixed by their component lists (AcpiTableDriver never does) and can be checked.
#if defined(_WIN32)
#pragma comment(linker, "/include:FormatCore")
#endif

namespace {

constexpr UINTN MODE_CARRIED = OutputWide | FormatWide | CountOnly;

constexpr char DIGITS[] = "0123456789ABCDEF";

constexpr char NULL_STRING_TEXT[] = "<null string>";
constexpr char NULL_GUID_TEXT[] = "<null guid>";
constexpr char NULL_TIME_TEXT[] = "<null time>";

// The rendered texts of %g, %t and %r fit in this many narrow characters (NUL included).
constexpr UINTN SCRATCH_CHARACTERS = 38;

constexpr UINTN UINTN_MAX = ~static_cast<UINTN>(0);

constexpr UINTN SaturatingAdd(UINTN a, UINTN b) { return a > UINTN_MAX - b ? UINTN_MAX : a + b; }

// One character of a narrow or wide string at `p`; wide characters may be unaligned.
inline UINT32 ReadChar(const UINT8* p, UINTN width) {
  return width == 1 ? p[0] : static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8);
}

// Characters before the NUL, reading at most `limit` characters.
UINTN TextLength(const UINT8* p, UINTN width, UINTN limit) {
  UINTN n = 0;
  while (n < limit && ReadChar(p + n * width, width) != 0) ++n;
  return n;
}

// The output side of one call: either a buffer with a writable end, or a count only.
struct Output {
  UINT8* position;   // next character to write; NULL when counting only
  UINT8* end;        // the place reserved for the NUL
  UINTN width;       // 1 or 2 bytes per output character
  UINTN counted;     // characters produced (count-only mode), saturating

  bool Writing() const { return position != nullptr; }
  bool Full() const { return position != nullptr && position >= end; }

  void Put(UINT32 c) {
    if (position == nullptr) {
      counted = SaturatingAdd(counted, 1);
      return;
    }
    if (position >= end) return;
    position[0] = static_cast<UINT8>(c);
    if (width == 2) position[1] = static_cast<UINT8>(c >> 8);
    position += width;
  }

  // `count` copies of `c`; counting adds arithmetically, writing stops at the writable end.
  void Repeat(UINT32 c, UINTN count) {
    if (position == nullptr) {
      counted = SaturatingAdd(counted, count);
      return;
    }
    while (count-- > 0 && position < end) Put(c);
  }

  // `count` characters of a text of `textWidth`-byte characters, as far as they fit. Narrow text
  // into narrow output is one copy; the other combinations go character by character.
  void PutRun(const UINT8* text, UINTN textWidth, UINTN count) {
    if (position == nullptr) {
      counted = SaturatingAdd(counted, count);
      return;
    }
    if (textWidth == 1 && width == 1) {
      const UINTN room = static_cast<UINTN>(end - position);
      const UINTN n = count < room ? count : room;
      CopyMem(position, text, n);
      position += n;
      return;
    }
    for (UINTN i = 0; i < count && position < end; ++i) Put(ReadChar(text + i * textWidth, textWidth));
  }
};

// The state of one conversion.
struct Directive {
  bool left;           // '-'
  bool plus;           // '+'
  bool blank;          // ' '
  bool comma;          // ','
  bool zero;           // '0'
  bool isLong;         // 'l' / 'L'
  bool widthGiven;
  bool precisionGiven;
  UINTN width;
  UINTN precision;
};

inline UINTN PadCount(UINTN target, UINTN have) { return target > have ? target - have : 0; }

// Emits a text of `length` characters (8- or 16-bit by textWidth) within the conversion's field.
void EmitText(Output* out, const Directive& directive, const UINT8* text, UINTN textWidth, UINTN length) {
  const UINTN field = directive.precision > length ? directive.precision : length;
  if (directive.widthGiven && !directive.left) out->Repeat(' ', PadCount(directive.width, field));
  out->Repeat(' ', field - length);
  out->PutRun(text, textWidth, length);
  if (directive.widthGiven && directive.left) out->Repeat(' ', PadCount(directive.width, field));
}

// Applies the text rules to a string argument and emits it. Without a precision a text has
// precision 0 (no left padding); with one, only that many characters are read.
void EmitString(Output* out, Directive directive, const UINT8* text, UINTN textWidth) {
  const UINTN length = TextLength(text, textWidth, directive.precisionGiven ? directive.precision : UINTN_MAX);
  if (!directive.precisionGiven) directive.precision = 0;
  EmitText(out, directive, text, textWidth, length);
}

// Numbers: `magnitude` with its sign given separately, in radix 10 or 16.
void EmitNumber(Output* out, Directive directive, UINT64 magnitude, bool negative, UINTN radix) {
  char prefix = 0;
  if (directive.plus) {
    prefix = '+';
  } else if (directive.blank) {
    prefix = ' ';
  }
  const bool separators = radix == 10 && directive.comma;
  if (separators) {
    directive.zero = false;
    directive.precision = 1;
  }
  if (negative) prefix = '-';

  char digits[20];  // 2^64 - 1 has 20 decimal digits
  UINTN count = 0;
  if (!(magnitude == 0 && directive.precision == 0)) {
    // Constant divisors, so that neither radix costs a hardware division per digit.
    if (radix == 16) {
      do {
        digits[count++] = DIGITS[magnitude & 0xF];
        magnitude >>= 4;
      } while (magnitude != 0);
    } else {
      do {
        digits[count++] = DIGITS[magnitude % 10];
        magnitude /= 10;
      } while (magnitude != 0);
    }
  }

  UINTN length = count;
  if (separators && count > 0) length += (count - 1) / 3;
  if (prefix != 0) {
    length += 1;
    directive.precision = SaturatingAdd(directive.precision, 1);
  }
  if (directive.zero && !directive.left && directive.widthGiven && !directive.precisionGiven) directive.precision = directive.width;

  const UINTN field = directive.precision > length ? directive.precision : length;
  if (directive.widthGiven && !directive.left) out->Repeat(' ', PadCount(directive.width, field));
  if (prefix != 0) out->Put(static_cast<UINT8>(prefix));
  out->Repeat('0', field - length);
  for (UINTN i = count; i > 0 && !out->Full(); --i) {
    out->Put(static_cast<UINT8>(digits[i - 1]));
    if (separators && i > 1 && (i - 1) % 3 == 0) out->Put(',');
  }
  if (directive.widthGiven && directive.left) out->Repeat(' ', PadCount(directive.width, field));
}

UINT64 NextSlot(FORMAT_VA_LIST& args) { return __builtin_va_arg(args, UINT64); }

// The texts of %g, %t and the status fallback, rendered narrow into the scratch buffer exactly as
// the engine prints their patterns (the GUID pattern "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
// the time pattern "%02d/%02d/%04d  %02d:%02d", the fallback "%08X"), without a second pass
// through the engine. Fields are copied out byte by byte: the argument
// need not be aligned.

// `digits` upper-case hexadecimal digits of `value` (which has no more than that many).
char* PutHex(char* p, UINT64 value, UINTN digits) {
  for (UINTN i = digits; i > 0; --i) {
    p[i - 1] = DIGITS[value & 0xF];
    value >>= 4;
  }
  return p + digits;
}

// `value` in decimal with at least `minimum` digits, zero-padded (as %0Nd of a non-negative value).
char* PutDecimal(char* p, UINT64 value, UINTN minimum) {
  char digits[20];
  UINTN count = 0;
  do {
    digits[count++] = DIGITS[value % 10];
    value /= 10;
  } while (value != 0);
  for (UINTN i = count; i < minimum; ++i) *p++ = '0';
  while (count > 0) *p++ = digits[--count];
  return p;
}

// The GUID pattern: %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x of Data1 .. Data4[7].
UINTN RenderGuid(char* scratch, const UINT8* p) {
  auto b = [p](UINTN i) { return static_cast<UINT64>(p[i]); };
  char* o = scratch;
  o = PutHex(o, b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24), 8);
  *o++ = '-';
  o = PutHex(o, b(4) | (b(5) << 8), 4);
  *o++ = '-';
  o = PutHex(o, b(6) | (b(7) << 8), 4);
  *o++ = '-';
  o = PutHex(o, b(8), 2);
  o = PutHex(o, b(9), 2);
  *o++ = '-';
  for (UINTN i = 10; i < 16; ++i) o = PutHex(o, b(i), 2);
  *o = 0;
  return static_cast<UINTN>(o - scratch);
}

// The time pattern: %02d/%02d/%04d  %02d:%02d of Month, Day, Year, Hour, Minute (EFI_TIME: Year in
// 16 bits, then Month, Day, Hour, Minute).
UINTN RenderTime(char* scratch, const UINT8* p) {
  auto b = [p](UINTN i) { return static_cast<UINT64>(p[i]); };
  char* o = scratch;
  o = PutDecimal(o, b(2), 2);
  *o++ = '/';
  o = PutDecimal(o, b(3), 2);
  *o++ = '/';
  o = PutDecimal(o, b(0) | (b(1) << 8), 4);
  *o++ = ' ';
  *o++ = ' ';
  o = PutDecimal(o, b(4), 2);
  *o++ = ':';
  o = PutDecimal(o, b(5), 2);
  *o = 0;
  return static_cast<UINTN>(o - scratch);
}

// The fallback: %08X of the status's low 32 bits.
UINTN RenderStatusFallback(char* scratch, EFI_STATUS status) {
  char* o = PutHex(scratch, static_cast<UINT32>(status), 8);
  *o = 0;
  return 8;
}

// Emits a line end for `c` ('\n' or '\r') read at `*format`, consuming a following partner
// character. The partner is only looked at, never stepped over, when it is the NUL.
void LineEnd(Output* out, UINT32 c, const UINT8** format, UINTN formatWidth) {
  const UINT32 next = ReadChar(*format, formatWidth);
  if (c == '\n') {
    out->Put('\r');
    out->Put('\n');
    if (next == '\r') *format += formatWidth;
  } else if (next == '\n') {
    out->Put('\r');
    out->Put('\n');
    *format += formatWidth;
  } else {
    out->Put('\r');
  }
}

// Decimal digits at *format, saturating at 2^64 - 1.
UINTN ParseNumber(const UINT8** format, UINTN formatWidth) {
  UINTN value = 0;
  for (;;) {
    const UINT32 c = ReadChar(*format, formatWidth);
    if (c < '0' || c > '9') return value;
    const UINTN digit = c - '0';
    value = value > (UINTN_MAX - digit) / 10 ? UINTN_MAX : value * 10 + digit;
    *format += formatWidth;
  }
}

}  // namespace

const CHAR8* StatusText(EFI_STATUS status) {
  static constexpr const CHAR8* WARNINGS[] = {
      "Success",         "Warning Unknown Glyph",    "Warning Delete Failure",
      "Warning Write Failure", "Warning Buffer Too Small", "Warning Stale Data",
  };
  static constexpr const CHAR8* ERRORS[] = {
      nullptr,            "Load Error",        "Invalid Parameter",    "Unsupported",
      "Bad Buffer Size",  "Buffer Too Small",  "Not Ready",            "Device Error",
      "Write Protected",  "Out of Resources",  "Volume Corrupt",       "Volume Full",
      "No Media",         "Media changed",     "Not Found",            "Access Denied",
      "No Response",      "No mapping",        "Time out",             "Not started",
      "Already started",  "Aborted",           "ICMP Error",           "TFTP Error",
      "Protocol Error",   "Incompatible Version", "Security Violation", "CRC Error",
      "End of Media",     "Reserved (29)",     "Reserved (30)",        "End of File",
      "Invalid Language", "Compromised Data",
  };
  if ((status & EFI_ERROR_BIT) == 0) {
    return status < sizeof(WARNINGS) / sizeof(WARNINGS[0]) ? WARNINGS[status] : nullptr;
  }
  const UINTN code = status & ~EFI_ERROR_BIT;
  return code < sizeof(ERRORS) / sizeof(ERRORS[0]) ? ERRORS[code] : nullptr;
}

UINTN EFIAPI FormatCore(void* buffer, UINTN capacity, UINTN mode, const void* format, FORMAT_VA_LIST args) {
  mode &= MODE_CARRIED;
  const bool countOnly = (mode & CountOnly) != 0;
  if (capacity != 0 || countOnly) {
    if (!countOnly && buffer == nullptr) return 0;
    if (format == nullptr) return 0;
  }
  if (capacity > FORMAT_MAX_CHARACTERS) return 0;
  if (format == nullptr) return 0;  // capacity 0 while writing: refused below as well

  const UINTN formatWidth = (mode & FormatWide) != 0 ? 2 : 1;
  const UINTN outputWidth = (mode & OutputWide) != 0 ? 2 : 1;
  const auto* fmt = static_cast<const UINT8*>(format);
  if (TextLength(fmt, formatWidth, FORMAT_MAX_CHARACTERS + 1) > FORMAT_MAX_CHARACTERS) return 0;

  Output out{};
  out.width = outputWidth;
  if (!countOnly) {
    if (capacity == 0) return 0;
    out.position = static_cast<UINT8*>(buffer);
    out.end = out.position + (capacity - 1) * outputWidth;
  }
  UINT8* const start = out.position;

  FORMAT_VA_LIST list;
  FORMAT_VA_COPY(list, args);

  for (;;) {
    if (out.Full()) break;
    const UINT32 c = ReadChar(fmt, formatWidth);
    if (c == 0) break;
    fmt += formatWidth;
    if (c == '\n' || c == '\r') {
      LineEnd(&out, c, &fmt, formatWidth);
      continue;
    }
    if (c != '%') {
      // A run of literal characters up to the next conversion, line end or the NUL.
      const UINT8* run = fmt - formatWidth;
      UINTN n = 1;
      for (;;) {
        const UINT32 d = ReadChar(fmt, formatWidth);
        if (d == 0 || d == '%' || d == '\n' || d == '\r') break;
        fmt += formatWidth;
        ++n;
      }
      out.PutRun(run, formatWidth, n);
      continue;
    }

    // Step 1: flags, width, precision and size, up to the conversion character.
    Directive directive{};
    directive.precision = 1;
    bool dotSeen = false;
    UINT32 conversion = 0;
    for (;;) {
      const UINT32 f = ReadChar(fmt, formatWidth);
      if (f == 0) break;  // the conversion prints nothing; the NUL ends the main loop
      fmt += formatWidth;
      if (f == ' ') {
        directive.blank = true;
      } else if (f == '+') {
        directive.plus = true;
      } else if (f == '-') {
        directive.left = true;
      } else if (f == ',') {
        directive.comma = true;
      } else if (f == '.') {
        dotSeen = true;
        directive.precisionGiven = true;
        directive.precision = 0;
      } else if (f == '*') {
        if (dotSeen) {
          directive.precision = NextSlot(list);
        } else {
          directive.width = NextSlot(list);
          directive.widthGiven = true;
        }
      } else if (f == '0' && !dotSeen) {
        directive.zero = true;
      } else if (f >= '0' && f <= '9') {
        fmt -= formatWidth;
        const UINTN n = ParseNumber(&fmt, formatWidth);
        if (dotSeen) {
          directive.precision = n;
        } else {
          directive.width = n;
          directive.widthGiven = true;
        }
      } else if (f == 'l' || f == 'L') {
        directive.isLong = true;
      } else {
        conversion = f;
        break;
      }
    }
    if (conversion == 0) break;

    // Step 2: the conversion.
    char scratch[SCRATCH_CHARACTERS];
    switch (conversion) {
      case 'a': {
        const auto* p = reinterpret_cast<const UINT8*>(NextSlot(list));
        EmitString(&out, directive, p != nullptr ? p : reinterpret_cast<const UINT8*>(NULL_STRING_TEXT), 1);
        break;
      }
      case 's':
      case 'S': {
        const auto* p = reinterpret_cast<const UINT8*>(NextSlot(list));
        if (p != nullptr) {
          EmitString(&out, directive, p, 2);
        } else {
          EmitString(&out, directive, reinterpret_cast<const UINT8*>(NULL_STRING_TEXT), 1);
        }
        break;
      }
      case 'c': {
        const auto ch = static_cast<UINT16>(NextSlot(list));
        const UINT8 text[4] = {static_cast<UINT8>(ch), static_cast<UINT8>(ch >> 8), 0, 0};
        EmitString(&out, directive, text, 2);
        break;
      }
      case 'd': {
        const UINT64 slot = NextSlot(list);
        const INT64 value = directive.isLong ? static_cast<INT64>(slot) : static_cast<INT64>(static_cast<INT32>(slot));
        const bool negative = value < 0;
        const UINT64 magnitude = negative ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value);
        EmitNumber(&out, directive, magnitude, negative, 10);
        break;
      }
      case 'u': {
        const UINT64 slot = NextSlot(list);
        directive.plus = false;
        EmitNumber(&out, directive, directive.isLong ? slot : static_cast<UINT32>(slot), false, 10);
        break;
      }
      case 'X':
        directive.zero = true;
        [[fallthrough]];
      case 'x': {
        const UINT64 slot = NextSlot(list);
        EmitNumber(&out, directive, directive.isLong ? slot : static_cast<UINT32>(slot), false, 16);
        break;
      }
      case 'p': {
        directive.zero = true;
        directive.isLong = true;
        directive.blank = false;
        directive.plus = false;
        EmitNumber(&out, directive, NextSlot(list), false, 16);
        break;
      }
      case 'g': {
        const auto* p = reinterpret_cast<const UINT8*>(NextSlot(list));
        if (p == nullptr) {
          EmitString(&out, directive, reinterpret_cast<const UINT8*>(NULL_GUID_TEXT), 1);
        } else {
          RenderGuid(scratch, p);
          EmitString(&out, directive, reinterpret_cast<const UINT8*>(scratch), 1);
        }
        break;
      }
      case 't': {
        const auto* p = reinterpret_cast<const UINT8*>(NextSlot(list));
        if (p == nullptr) {
          EmitString(&out, directive, reinterpret_cast<const UINT8*>(NULL_TIME_TEXT), 1);
        } else {
          RenderTime(scratch, p);
          EmitString(&out, directive, reinterpret_cast<const UINT8*>(scratch), 1);
        }
        break;
      }
      case 'r': {
        const EFI_STATUS status = NextSlot(list);
        const CHAR8* text = StatusText(status);
        if (text == nullptr) {
          RenderStatusFallback(scratch, status);
          text = scratch;
        }
        EmitString(&out, directive, reinterpret_cast<const UINT8*>(text), 1);
        break;
      }
      case '\n':
      case '\r':
        LineEnd(&out, conversion, &fmt, formatWidth);
        break;
      default:
        out.Put(conversion);
        break;
    }
  }

  FORMAT_VA_END(list);

  if (!out.Writing()) return out.counted;
  out.position[0] = 0;
  if (outputWidth == 2) out.position[1] = 0;
  return static_cast<UINTN>(out.position - start) / outputWidth;
}

UINTN EFIAPI PrintWide(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, ...) {
  FORMAT_VA_LIST args;
  FORMAT_VA_START(args, format);
  const UINTN n = FormatCore(buffer, bufferSize / 2, OutputWide | FormatWide, format, args);
  FORMAT_VA_END(args);
  return n;
}

UINTN EFIAPI PrintWithMode(void* buffer, UINTN capacity, UINTN mode, const void* format, ...) {
  FORMAT_VA_LIST args;
  FORMAT_VA_START(args, format);
  const UINTN n = FormatCore(buffer, capacity, mode, format, args);
  FORMAT_VA_END(args);
  return n;
}

namespace {

// The failure path of an append: the text is lost, so it is freed and the builder made empty.
CHAR16* ResetBuilder(TextBuilder* builder) {
  if (builder->Text != nullptr) PoolFree(builder->Text);
  builder->Text = nullptr;
  builder->Length = 0;
  builder->Capacity = 0;
  return nullptr;
}

}  // namespace

CHAR16* EFIAPI TextBuilderAppend(TextBuilder* builder, const CHAR16* format, ...) {
  if (builder == nullptr) return nullptr;
  FORMAT_VA_LIST args;
  FORMAT_VA_START(args, format);

  FORMAT_VA_LIST countArgs;
  FORMAT_VA_COPY(countArgs, args);
  const UINTN n = FormatCore(nullptr, 0, CountOnly | FormatWide | OutputWide, format, countArgs);
  FORMAT_VA_END(countArgs);

  // A piece the engine could not write in one call (beyond its capacity limit, including a
  // saturated count from a huge "*" width) cannot be appended: growing to it would overflow.
  if (n >= FORMAT_MAX_CHARACTERS) {
    FORMAT_VA_END(args);
    return ResetBuilder(builder);
  }

  const UINTN length = builder->Length;
  if (builder->Capacity < (length + n) * 2 + 2) {
    const UINTN capacity = length * 2 + n * 4 + 4;
    void* text = PoolReallocate(length * 2, capacity, builder->Text);
    if (text == nullptr) {
      FORMAT_VA_END(args);
      return ResetBuilder(builder);
    }
    builder->Text = static_cast<CHAR16*>(text);
    builder->Capacity = capacity;
  }

  // The room after the text, limited to what this piece needs so the engine's capacity limit
  // applies to the piece, not to the whole builder.
  UINTN room = (builder->Capacity - length * 2) / 2;
  if (room > n + 1) room = n + 1;
  const UINTN written = FormatCore(builder->Text + length, room, FormatWide | OutputWide, format, args);
  FORMAT_VA_END(args);
  builder->Length = length + written;
  return builder->Text;
}
