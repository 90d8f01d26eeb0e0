#include "support/format/Format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/loader/Loader.h"
#include "sim/platform/PlatformFixture.h"
#include "support/format/FormatTestRecord.h"
#include "support/frame/Frame.h"
#include "support/uefi/SystemTable.h"

namespace {

constexpr UINTN MAX_UINTN = ~static_cast<UINTN>(0);

// Every argument goes to the engine as one 64-bit slot: integers sign- or zero-extended as
// their type says, pointers as they are.
template <typename T>
UINT64 Slot(T v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<UINT64>(v);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<UINT64>(static_cast<INT64>(v));
  } else {
    return static_cast<UINT64>(v);
  }
}

std::string Ascii(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

// Narrow format and output into a roomy buffer.
template <typename... A>
std::string N(const char* format, A... args) {
  char buffer[512];
  std::memset(buffer, 0x5A, sizeof(buffer));
  const UINTN n = PrintWithMode(buffer, sizeof(buffer), 0, format, Slot(args)...);
  EXPECT_EQ(n, std::strlen(buffer)) << format;
  return std::string(buffer, n);
}

// Wide format and output.
template <typename... A>
std::u16string W(const char16_t* format, A... args) {
  CHAR16 buffer[512];
  const UINTN n = PrintWithMode(buffer, 512, OutputWide | FormatWide, format, Slot(args)...);
  return std::u16string(buffer, n);
}

template <typename... A>
UINTN Count(const char* format, A... args) {
  return PrintWithMode(nullptr, 0, CountOnly, format, Slot(args)...);
}

// A heap copy of exactly the given bytes, so that AddressSanitizer reports any read past them.
std::unique_ptr<char[]> Exact(const char* bytes, size_t size) {
  std::unique_ptr<char[]> p(new char[size]);
  std::memcpy(p.get(), bytes, size);
  return p;
}

struct NumberCase {
  const char* format;
  UINT64 slot;
  const char* expected;
};

TEST(FormatNumbers, ConversionsFlagsAndWidths) {
  const NumberCase cases[] = {
      {"%5d", 42, "   42"},
      {"%-5d|", 42, "42   |"},
      {"%05d", Slot(-42), "-0042"},
      {"%.5d", 42, "00042"},
      {"%+.5d", 42, "+00042"},
      {"% d", 42, " 42"},
      {"%+ d", 42, "+42"},
      {"%+d", Slot(-7), "-7"},
      {"%d", 0, "0"},
      {"%.0d", 0, ""},
      {"%+.0d", 0, "+"},
      {"%5.0d|", 0, "     |"},
      {"%d", Slot(INT32_MIN), "-2147483648"},
      {"%ld", Slot(INT64_MIN), "-9223372036854775808"},
      {"%,d", 1234567, "1,234,567"},
      {"%,d", Slot(-1234), "-1,234"},
      {"%,d", 123, "123"},
      {"%,.0d", 0, "0"},  // ',' resets the precision to 1
      {"%,010d", 1234, "     1,234"},  // ',' clears the zero flag
      {"%,ld", 18446744073709551615ull, "-1"},
      {"%,lu", 18446744073709551615ull, "18,446,744,073,709,551,615"},
      {"%,x", 0x12345, "12345"},
      {"%x", 255, "FF"},
      {"%08X", 0xABC, "00000ABC"},
      {"%8X", 0xABC, "00000ABC"},  // X sets the zero flag itself
      {"%-8X|", 0xABC, "ABC     |"},
      {"%X", 0xABC, "ABC"},
      {"%x", Slot(-1), "FFFFFFFF"},
      {"%x", 0x123456789ull, "23456789"},  // 32-bit unless long
      {"%lx", 0x123456789ull, "123456789"},
      {"%LX", 0xFEDCBA9876543210ull, "FEDCBA9876543210"},
      {"%+x", 255, "+FF"},
      {"% x", 255, " FF"},
      {"%+08x", 255, "+00000FF"},
      {"%u", Slot(-1), "4294967295"},
      {"%+u", 5, "5"},
      {"% u", 5, " 5"},
      {"%lu", 18446744073709551615ull, "18446744073709551615"},
      {"%d", 0xFFFFFFFF00000005ull, "5"},  // upper half of the slot ignored
      {"%p", 0x1000, "1000"},
      {"%016p", 0x1000, "0000000000001000"},
      {"%+ p", 0x1000, "1000"},
      {"%p", 0x123456789ABCull, "123456789ABC"},
      {"%c", 'A', "A"},
      {"%3c|", 'A', "  A|"},
      {"%-3c|", 'A', "A  |"},
      {"%c", 0x141, "A"},  // low byte of the character in narrow output
      {"%c|", 0, "|"},     // a NUL character is an empty text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(N(c.format, c.slot), c.expected) << c.format;
    EXPECT_EQ(Count(c.format, c.slot), std::strlen(c.expected)) << c.format;
  }
  EXPECT_EQ(N("%*d|%-*d|", 5, 42, 4, 7), "   42|7   |");
  EXPECT_EQ(N("%.*d", 4, 7), "0007");
  EXPECT_EQ(N("%*.*d", 6, 3, 7), "   007");
  EXPECT_EQ(N("%d %u %x", Slot(-1), Slot(-1), Slot(-1)), "-1 4294967295 FFFFFFFF");
}

TEST(FormatText, StringsAndCharacters) {
  const char16_t wide[] = u"Wide\u0141";  // a character above 0xFF keeps its low byte in narrow output
  EXPECT_EQ(N("%a", "abc"), "abc");
  EXPECT_EQ(N("%a", nullptr), "<null string>");
  EXPECT_EQ(N("%s", nullptr), "<null string>");
  EXPECT_EQ(N("%.3a", "abcdef"), "abc");
  EXPECT_EQ(N("%.5a", "ab"), "   ab");
  EXPECT_EQ(N("%6a|%-6a|", "ab", "cd"), "    ab|cd    |");
  EXPECT_EQ(N("%8.5a|", "ab"), "      ab|");
  EXPECT_EQ(N("%.4a", nullptr), "<nul");
  EXPECT_EQ(N("%s", wide), std::string("Wide") + '\x41');
  EXPECT_EQ(N("%S", u"xy"), "xy");
  EXPECT_EQ(W(u"%a|%s|%c", "narrow", u"wide", u'\u20AC'), u"narrow|wide|\u20AC");
  // Narrow bytes above 0x7F are zero-extended into wide output, both from %a and from the format.
  EXPECT_EQ(PrintWithMode(nullptr, 0, CountOnly | OutputWide, "\xE9%a", "\xE8"), 2u);
  CHAR16 out[8];
  PrintWithMode(out, 8, OutputWide, "\xE9%a", "\xE8");
  EXPECT_EQ(std::u16string(out), u"\u00E9\u00E8");
}

TEST(FormatText, StringArgumentsReadOnlyUpToPrecisionOrNul) {
  // No NUL at all: the precision alone bounds the read (AddressSanitizer checks the bound).
  auto narrow = Exact("abcdef", 6);
  EXPECT_EQ(N("%.6a", narrow.get()), "abcdef");
  EXPECT_EQ(N("%.2a", narrow.get()), "ab");
  std::unique_ptr<char16_t[]> wide(new char16_t[3]{u'x', u'y', u'z'});
  EXPECT_EQ(N("%.3s", wide.get()), "xyz");
  // Unaligned wide strings are read byte by byte.
  alignas(2) const UINT8 bytes[] = {0xFF, 'h', 0, 'i', 0, 0, 0};
  EXPECT_EQ(N("%s", reinterpret_cast<const char16_t*>(bytes + 1)), "hi");
}

TEST(FormatText, GuidTimeAndStatus) {
  const EFI_GUID guid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
  EXPECT_EQ(N("%g", &guid), "7739F24C-93D7-11D4-9A3A-0090273FC14D");
  EXPECT_EQ(N("%g", nullptr), "<null guid>");
  EXPECT_EQ(N("%.8g|%40g|", &guid, &guid), "7739F24C|    7739F24C-93D7-11D4-9A3A-0090273FC14D|");
  alignas(4) UINT8 unaligned[17];
  std::memcpy(unaligned + 1, &guid, 16);
  EXPECT_EQ(N("%g", unaligned + 1), "7739F24C-93D7-11D4-9A3A-0090273FC14D");

  EFI_TIME time{};
  time.Year = 2024;
  time.Month = 3;
  time.Day = 5;
  time.Hour = 14;
  time.Minute = 7;
  time.Second = 59;
  EXPECT_EQ(N("%t", &time), "03/05/2024  14:07");
  EXPECT_EQ(N("%t", nullptr), "<null time>");
  EXPECT_EQ(W(u"[%-20t]", &time), u"[03/05/2024  14:07   ]");

  const struct {
    EFI_STATUS status;
    const char* text;
  } statuses[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_WARN_FILE_SYSTEM, "00000006"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EfiErrorCode(29), "Reserved (29)"},
      {EfiErrorCode(30), "Reserved (30)"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_IP_ADDRESS_CONFLICT, "00000022"},
      {EfiErrorCode(100), "00000064"},
      {EfiErrorCode(0), "00000000"},
      {0x123456789ull, "23456789"},  // a large warning: the low 32 bits
  };
  for (const auto& s : statuses) EXPECT_EQ(N("%r", s.status), s.text) << s.text;
  EXPECT_EQ(N("[%12r][%-12r][%.3r]", EFI_SUCCESS, EFI_ABORTED, EFI_NOT_READY), "[     Success][Aborted     ][Not]");
  EXPECT_EQ(StatusText(EFI_NOT_FOUND), std::string("Not Found"));
  EXPECT_EQ(StatusText(EfiErrorCode(34)), nullptr);
  EXPECT_EQ(StatusText(6), nullptr);
}

// %g, %t and the status fallback are rendered without a second pass through the engine; their
// texts must stay what the engine prints for their patterns, for every field value (times whose
// fields need more digits than the pattern's width among them).
TEST(FormatText, GuidTimeAndFallbackTextsEqualTheirPatterns) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    UINT8 g[16];
    for (UINT8& b : g) b = static_cast<UINT8>(random());
    auto f = [&](int k) { return static_cast<UINT64>(g[k]); };
    EXPECT_EQ(N("%g", g), N("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", f(0) | f(1) << 8 | f(2) << 16 | f(3) << 24,
                            f(4) | f(5) << 8, f(6) | f(7) << 8, f(8), f(9), f(10), f(11), f(12), f(13), f(14), f(15)));
    EFI_TIME t{};
    t.Year = static_cast<UINT16>(i < 1000 ? random() : random() % 10000);
    t.Month = static_cast<UINT8>(random());
    t.Day = static_cast<UINT8>(i % 2 ? random() % 10 : random());
    t.Hour = static_cast<UINT8>(random());
    t.Minute = static_cast<UINT8>(random() % 100);
    EXPECT_EQ(N("%t", &t), N("%02d/%02d/%04d  %02d:%02d", UINT64{t.Month}, UINT64{t.Day}, UINT64{t.Year},
                             UINT64{t.Hour}, UINT64{t.Minute}));
    const EFI_STATUS status = (random() & EFI_ERROR_BIT) | (34 + random() % 0xFFFFFFFFull);
    EXPECT_EQ(N("%r", status), N("%08X", static_cast<UINT64>(static_cast<UINT32>(status))));
  }
}

TEST(FormatText, LineEndsPercentAndUnknownConversions) {
  const struct {
    const char* format;
    const char* expected;
  } cases[] = {
      {"a\nb", "a\r\nb"},   {"a\n\rb", "a\r\nb"},  {"a\r\nb", "a\r\nb"}, {"a\rb", "a\rb"},
      {"a\n\n", "a\r\n\r\n"}, {"\r\r", "\r\r"},     {"%%", "%"},         {"%q", "q"},
      {"%5q", "q"},         {"%\n", "\r\n"},       {"%\n\r.", "\r\n."}, {"%\r\n.", "\r\n."},
      {"%\r.", "\r."},      {"100%", "100"},       {"x%-05l", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(N(c.format), c.expected) << c.format;
    // The same format from an exact-size heap copy: nothing past its NUL is read.
    const size_t size = std::strlen(c.format) + 1;
    auto copy = Exact(c.format, size);
    char out[32];
    EXPECT_EQ(PrintWithMode(out, sizeof(out), 0, copy.get()), std::strlen(c.expected));
    EXPECT_EQ(PrintWithMode(nullptr, 0, CountOnly, copy.get()), std::strlen(c.expected));
  }
  EXPECT_EQ(W(u"x\ny%"), u"x\r\ny");
}

// A buffer with a guard area after the capacity, to show what a call writes.
struct Guarded {
  static constexpr UINTN GUARD = 16;
  std::vector<UINT8> bytes;
  UINTN width;
  Guarded(UINTN capacity, UINTN width) : bytes(capacity * width + GUARD, 0xCC), width(width) {}
  bool GuardIntact(UINTN capacity) const {
    for (UINTN i = capacity * width; i < bytes.size(); ++i)
      if (bytes[i] != 0xCC) return false;
    return true;
  }
  bool Untouched() const {
    for (UINT8 b : bytes)
      if (b != 0xCC) return false;
    return true;
  }
};

TEST(FormatEntry, RefusedCallsReturnZeroAndWriteNothing) {
  Guarded g(16, 1);
  void* buf = g.bytes.data();
  EXPECT_EQ(PrintWithMode(buf, 16, 0, nullptr), 0u);
  EXPECT_EQ(PrintWithMode(nullptr, 16, 0, "abc"), 0u);
  EXPECT_EQ(PrintWithMode(buf, 0, 0, "abc"), 0u);
  EXPECT_EQ(PrintWithMode(nullptr, 0, 0, "abc"), 0u);
  EXPECT_EQ(PrintWithMode(buf, FORMAT_MAX_CHARACTERS + 1, 0, "abc"), 0u);
  EXPECT_EQ(PrintWithMode(nullptr, 0, CountOnly, nullptr), 0u);
  EXPECT_EQ(PrintWithMode(nullptr, FORMAT_MAX_CHARACTERS + 1, CountOnly, "abc"), 0u);
  EXPECT_TRUE(g.Untouched());

  // Count-only ignores the buffer entirely, with or without a capacity.
  EXPECT_EQ(PrintWithMode(nullptr, 0, CountOnly, "abc"), 3u);
  EXPECT_EQ(PrintWithMode(buf, 2, CountOnly, "abcdef"), 6u);
  EXPECT_EQ(PrintWithMode(nullptr, 2, CountOnly, "abcdef"), 6u);
  EXPECT_TRUE(g.Untouched());
  // Bits outside the three mode bits change nothing.
  EXPECT_EQ(PrintWithMode(buf, 16, 0x1000 | 0x0001 | 0x8000'0000ull, "a%db", 5), 3u);
  EXPECT_EQ(std::string(static_cast<char*>(buf)), "a5b");
}

TEST(FormatEntry, FormatLengthLimit) {
  // Exactly at the limit: accepted; one more character without a NUL: refused, and the scan
  // stops at the limit (the buffer has no NUL at all).
  std::unique_ptr<char[]> narrow(new char[FORMAT_MAX_CHARACTERS + 1]);
  std::memset(narrow.get(), 'a', FORMAT_MAX_CHARACTERS + 1);
  EXPECT_EQ(PrintWithMode(nullptr, 0, CountOnly, narrow.get()), 0u);
  narrow[FORMAT_MAX_CHARACTERS] = 0;
  EXPECT_EQ(PrintWithMode(nullptr, 0, CountOnly, narrow.get()), FORMAT_MAX_CHARACTERS);

  std::unique_ptr<char16_t[]> wide(new char16_t[FORMAT_MAX_CHARACTERS + 1]);
  for (UINTN i = 0; i <= FORMAT_MAX_CHARACTERS; ++i) wide[i] = u'w';
  EXPECT_EQ(PrintWithMode(nullptr, 0, CountOnly | FormatWide, wide.get()), 0u);
  wide[FORMAT_MAX_CHARACTERS] = 0;
  char out[8];
  EXPECT_EQ(PrintWithMode(out, sizeof(out), FormatWide, wide.get()), 7u);
  EXPECT_EQ(std::string(out), "wwwwwww");
}

TEST(FormatEntry, TruncationKeepsTheNulInsideTheCapacity) {
  for (UINTN width : {UINTN{1}, UINTN{2}}) {
    const UINTN mode = width == 2 ? OutputWide : 0;
    for (UINTN capacity = 1; capacity <= 12; ++capacity) {
      Guarded g(capacity, width);
      const UINTN n = PrintWithMode(g.bytes.data(), capacity, mode, "%5d%a\n", 42, "xyz");
      const std::string full = "   42xyz\r\n";
      const UINTN expect = std::min<UINTN>(capacity - 1, full.size());
      EXPECT_EQ(n, expect) << capacity;
      for (UINTN i = 0; i < n; ++i) EXPECT_EQ(g.bytes[i * width], full[i]);
      EXPECT_EQ(g.bytes[n * width], 0);
      if (width == 2) EXPECT_EQ(g.bytes[n * 2 + 1], 0);
      EXPECT_TRUE(g.GuardIntact(capacity)) << capacity;
    }
  }
  char five[5];
  EXPECT_EQ(PrintWithMode(five, 5, 0, "abcdefgh"), 4u);
  EXPECT_STREQ(five, "abcd");
}

TEST(FormatEntry, HugeStarWidthOrPrecisionNeitherHangsNorOverruns) {
  const char* formats[] = {"%*d", "%.*d", "%-*d", "%.*a", "%*a", "%*.*x"};
  for (const char* f : formats) {
    SCOPED_TRACE(f);
    const bool twoStars = std::strcmp(f, "%*.*x") == 0;
    const bool text = f[std::strlen(f) - 1] == 'a';
    const UINT64 value = text ? Slot("abc") : 7;
    // Count-only saturates instead of wrapping.
    const UINTN counted = twoStars ? PrintWithMode(nullptr, 0, CountOnly, f, MAX_UINTN, MAX_UINTN, value)
                                   : PrintWithMode(nullptr, 0, CountOnly, f, MAX_UINTN, value);
    EXPECT_EQ(counted, MAX_UINTN);
    for (UINTN width : {UINTN{1}, UINTN{2}}) {
      Guarded g(64, width);
      const UINTN mode = width == 2 ? OutputWide : 0;
      const UINTN n = twoStars ? PrintWithMode(g.bytes.data(), 64, mode, f, MAX_UINTN, MAX_UINTN, value)
                               : PrintWithMode(g.bytes.data(), 64, mode, f, MAX_UINTN, value);
      EXPECT_EQ(n, 63u);
      EXPECT_TRUE(g.GuardIntact(64));
    }
  }
  // Decimal widths too large for 64 bits saturate as well.
  char out[8];
  EXPECT_EQ(PrintWithMode(out, sizeof(out), 0, "%99999999999999999999999d", 1), 7u);
  EXPECT_STREQ(out, "       ");
}

TEST(FormatEntry, PrintWideCapacityIsHalfTheByteSize) {
  CHAR16 name[16];
  EXPECT_EQ(PrintWide(name, sizeof(name), u"%s%04X", u"HwErrRec", 0x1F), 12u);
  EXPECT_EQ(std::u16string(name), u"HwErrRec001F");
  CHAR16 guarded[17];
  guarded[16] = 0xCCCC;
  EXPECT_EQ(PrintWide(guarded, 32, u"%s%04X", u"ABCDEFGHIJKLMNOP", 1), 15u);
  EXPECT_EQ(std::u16string(guarded), u"ABCDEFGHIJKLMNO");
  EXPECT_EQ(guarded[16], 0xCCCC);
  EXPECT_EQ(PrintWide(guarded, 33, u"x"), 1u);  // odd byte sizes round down
  EXPECT_EQ(PrintWide(guarded, 1, u"x"), 0u);   // capacity 0
}

// --- Differential test against the C library -------------------------------------------------

// The engine's output for one integer conversion, built from snprintf. The known differences are
// handled here: hexadecimal is always upper-case ("x" is compared with C's "X"); "X" implies the
// "0" flag; the engine reads 64-bit slots and narrows them itself (C gets the narrowed value);
// "+" and " " give a prefix on unsigned conversions too ("+" is ignored on "u"), where C ignores
// them; the "," flag and %p have no C counterpart and are covered by the tables above.
std::string CExpected(std::string flags, UINTN width, bool hasWidth, int precision, bool isLong, char conv,
                      UINT64 slot) {
  auto has = [&](char f) { return flags.find(f) != std::string::npos; };
  char prefix = 0;
  if (conv != 'd') {
    if (has('+') && conv != 'u') {
      prefix = '+';
    } else if (has(' ')) {
      prefix = ' ';
    }
    std::string stripped;
    for (char f : flags)
      if (f != '+' && f != ' ') stripped += f;
    flags = stripped;
    if (conv == 'X') flags += '0';
  }
  const UINTN cWidth = prefix != 0 && hasWidth && width > 0 ? width - 1 : width;
  std::string cFormat = "%" + flags;
  if (hasWidth) cFormat += std::to_string(cWidth);
  if (precision >= 0) cFormat += "." + std::to_string(precision);
  cFormat += isLong ? "ll" : "";
  cFormat += conv == 'd' ? 'd' : conv == 'u' ? 'u' : 'X';

  char out[256];
  if (conv == 'd') {
    if (isLong) {
      std::snprintf(out, sizeof(out), cFormat.c_str(), static_cast<long long>(slot));
    } else {
      std::snprintf(out, sizeof(out), cFormat.c_str(), static_cast<int>(static_cast<INT32>(slot)));
    }
  } else if (isLong) {
    std::snprintf(out, sizeof(out), cFormat.c_str(), static_cast<unsigned long long>(slot));
  } else {
    std::snprintf(out, sizeof(out), cFormat.c_str(), static_cast<unsigned>(static_cast<UINT32>(slot)));
  }
  std::string s = out;
  if (prefix == 0) return s;
  // The prefix sits where a sign would: after left blanks, before any zeros.
  if (has('-') || s.empty() || s[0] != ' ') return prefix + s;
  const size_t firstNonBlank = s.find_first_not_of(' ');
  s.insert(firstNonBlank == std::string::npos ? s.size() : firstNonBlank, 1, prefix);
  return s;
}

TEST(FormatDifferential, IntegersMatchSnprintf) {
  std::mt19937_64 rng(20261222);
  const char convs[] = {'d', 'u', 'x', 'X'};
  const char flagChars[] = {'-', '0', '+', ' '};
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    const char conv = convs[rng() % 4];
    std::string flags;
    for (char f : flagChars)
      if (rng() % 3 == 0) flags += f;
    const bool hasWidth = rng() % 2 == 0;
    const UINTN width = hasWidth ? rng() % 25 + 1 : 0;
    const int precision = rng() % 3 == 0 ? static_cast<int>(rng() % 22) : -1;
    const bool isLong = rng() % 2 == 0;
    UINT64 slot = rng();
    switch (rng() % 4) {  // small, boundary and random magnitudes
      case 0: slot %= 1000; break;
      case 1: slot = (rng() % 2 ? 0 : ~0ull) ^ (rng() % 3); break;
      case 2: slot = static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(slot))); break;
      default: break;
    }
    std::string format = "%" + flags + (hasWidth ? std::to_string(width) : "") +
                         (precision >= 0 ? "." + std::to_string(precision) : "") + (isLong ? "l" : "") + conv;
    const std::string expected = CExpected(flags, width, hasWidth, precision, isLong, conv, slot);
    ASSERT_EQ(N(format.c_str(), slot), expected) << format << " of 0x" << std::hex << slot;
    ++compared;
  }
  EXPECT_EQ(compared, 20000);
}

// --- Properties over random formats ----------------------------------------------------------

// Random formats from the whole language, with argument slots that suit each conversion.
struct RandomFormat {
  std::string format;
  std::vector<UINT64> slots;
};

const char STRING_ARG[] = "str\xC3g";
const char16_t WIDE_ARG[] = u"w\u00E9de";
const EFI_GUID GUID_ARG = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_TIME TIME_ARG = {1999, 12, 31, 23, 59, 58, 0, 0, 0, 0, 0};

RandomFormat MakeRandomFormat(std::mt19937_64& rng) {
  RandomFormat r;
  const int pieces = static_cast<int>(rng() % 8);
  for (int p = 0; p < pieces; ++p) {
    switch (rng() % 4) {
      case 0: r.format += static_cast<char>('A' + rng() % 26); break;
      case 1: {
        const char* ends[] = {"\n", "\r", "%%", "\n\r", "\r\n"};
        r.format += ends[rng() % 5];
        break;
      }
      default: {
        r.format += '%';
        const char flags[] = " +-,0";
        for (char f : flags)
          if (f && rng() % 4 == 0) r.format += f;
        if (rng() % 5 == 0) {
          r.format += '*';
          r.slots.push_back(rng() % 40);
        } else if (rng() % 2) {
          r.format += std::to_string(rng() % 30);
        }
        if (rng() % 3 == 0) {
          r.format += '.';
          if (rng() % 4 == 0) {
            r.format += '*';
            r.slots.push_back(rng() % 40);
          } else {
            r.format += std::to_string(rng() % 30);
          }
        }
        if (rng() % 3 == 0) r.format += 'l';
        const char convs[] = "asScduxXpgtr\n%q";
        const char c = convs[rng() % (sizeof(convs) - 1)];
        r.format += c;
        switch (c) {
          case 'a': r.slots.push_back(rng() % 5 ? Slot(STRING_ARG) : 0); break;
          case 's':
          case 'S': r.slots.push_back(rng() % 5 ? Slot(WIDE_ARG) : 0); break;
          case 'g': r.slots.push_back(rng() % 5 ? Slot(&GUID_ARG) : 0); break;
          case 't': r.slots.push_back(rng() % 5 ? Slot(&TIME_ARG) : 0); break;
          case 'r': r.slots.push_back(rng() % 2 ? EfiErrorCode(rng() % 40) : rng() % 10); break;
          case 'c': r.slots.push_back((0x20 + rng() % 0x5F) | (rng() & ~0xFFFFull)); break;
          case '\n':
          case '%':
          case 'q': break;
          default: r.slots.push_back(rng()); break;
        }
      }
    }
  }
  while (r.slots.size() < 12) r.slots.push_back(0);
  return r;
}

UINTN Call(void* buffer, UINTN capacity, UINTN mode, const void* format, const std::vector<UINT64>& s) {
  return PrintWithMode(buffer, capacity, mode, format, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9],
                       s[10], s[11]);
}

TEST(FormatProperties, CountOnlyEqualsWrittenAndTruncationIsAPrefix) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    const RandomFormat r = MakeRandomFormat(rng);
    SCOPED_TRACE(r.format);
    std::u16string wideFormat(r.format.begin(), r.format.end());
    const UINTN counted = Call(nullptr, 0, CountOnly, r.format.c_str(), r.slots);
    ASSERT_LT(counted, 4000u);

    std::vector<char> full(counted + 1);
    ASSERT_EQ(Call(full.data(), full.size(), 0, r.format.c_str(), r.slots), counted);
    ASSERT_EQ(std::strlen(full.data()), counted);

    // The wide routine gives the same characters (all inputs are narrow here, so zero-extended).
    std::vector<CHAR16> wide(counted + 1);
    ASSERT_EQ(Call(nullptr, 0, CountOnly | FormatWide | OutputWide, wideFormat.c_str(), r.slots), counted);
    ASSERT_EQ(Call(wide.data(), wide.size(), FormatWide | OutputWide, wideFormat.c_str(), r.slots), counted);
    for (UINTN k = 0; k < counted; ++k) {
      // %s of WIDE_ARG gives U+00E9 in wide output but 0xE9 narrowed; both are the same low byte.
      ASSERT_EQ(static_cast<UINT8>(wide[k]), static_cast<UINT8>(full[k])) << k;
    }

    // A smaller capacity writes the first capacity - 1 characters of the full text.
    const UINTN capacity = counted == 0 ? 1 : 1 + rng() % counted;
    Guarded g(capacity, 1);
    const UINTN n = Call(g.bytes.data(), capacity, 0, r.format.c_str(), r.slots);
    ASSERT_EQ(n, capacity - 1);
    ASSERT_EQ(std::memcmp(g.bytes.data(), full.data(), n), 0);
    ASSERT_EQ(g.bytes[n], 0);
    ASSERT_TRUE(g.GuardIntact(capacity));
  }
}

// --- TextBuilder -----------------------------------------------------------------------------

// The frame on a fresh platform: pool through its boot services; at the end nothing may be left
// outstanding and nothing freed that was not handed out.
struct BuilderFixture : sim::PlatformTest {
  void TearDown() override { EXPECT_TRUE(sim::NothingOutstanding(platform())); }
  size_t Live() { return platform().OutstandingPools(); }
  void RefuseNextAllocation() { platform().Faults().FailNextAllocation(); }
};

TEST_F(BuilderFixture, GrowsByTheCountAndKeepsTheText) {
  TextBuilder b{};
  CHAR16* text = TextBuilderAppend(&b, u"%s-%04x", u"PciRoot", 0x12);  // 12 characters
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(b.Text), u"PciRoot-0012");
  EXPECT_EQ(b.Length, 12u);
  EXPECT_EQ(b.Capacity, 52u);
  EXPECT_EQ(Live(), 1u);

  // Fits in the room left (12 + 3 + NUL <= 26 characters): no reallocation.
  EXPECT_EQ(TextBuilderAppend(&b, u"/%d", 42), text);
  EXPECT_EQ(b.Capacity, 52u);
  // Does not fit: regrown to length * 2 + n * 4 + 4, the old text kept.
  const std::u16string more(20, u'z');
  ASSERT_NE(TextBuilderAppend(&b, u"/%s", more.c_str()), nullptr);
  EXPECT_EQ(b.Length, 36u);
  EXPECT_EQ(b.Capacity, 15u * 2 + 21 * 4 + 4);
  EXPECT_EQ(std::u16string(b.Text), u"PciRoot-0012/42/" + more);
  EXPECT_EQ(Live(), 1u);

  // An empty piece leaves the text as it is.
  EXPECT_NE(TextBuilderAppend(&b, u""), nullptr);
  EXPECT_EQ(b.Length, 36u);
  PoolFree(b.Text);
}

TEST_F(BuilderFixture, FailedGrowthResetsTheBuilderAndFreesTheText) {
  TextBuilder b{};
  ASSERT_NE(TextBuilderAppend(&b, u"abc"), nullptr);
  RefuseNextAllocation();
  EXPECT_EQ(TextBuilderAppend(&b, u"%s", u"a text far longer than the room left"), nullptr);
  EXPECT_EQ(b.Text, nullptr);
  EXPECT_EQ(b.Length, 0u);
  EXPECT_EQ(b.Capacity, 0u);
  EXPECT_EQ(Live(), 0u);  // the lost text was freed, not leaked
  // A later append starts afresh.
  ASSERT_NE(TextBuilderAppend(&b, u"new"), nullptr);
  EXPECT_EQ(std::u16string(b.Text), u"new");
  EXPECT_EQ(b.Length, 3u);

  // A piece too long for one engine call (a saturated "*" width) is refused the same way.
  EXPECT_EQ(TextBuilderAppend(&b, u"%*d", MAX_UINTN, 1), nullptr);
  EXPECT_EQ(b.Text, nullptr);
  EXPECT_EQ(b.Length, 0u);
  EXPECT_EQ(Live(), 0u);
  EXPECT_EQ(TextBuilderAppend(nullptr, u"x"), nullptr);
}

TEST_F(BuilderFixture, LongPiecesBeyondHalfTheEngineLimit) {
  // The engine's capacity limit bounds one piece, not the room the builder doubles into.
  TextBuilder b{};
  std::u16string piece(600000, u'p');
  ASSERT_NE(TextBuilderAppend(&b, u"%s", piece.c_str()), nullptr);
  EXPECT_EQ(b.Length, 600000u);
  ASSERT_NE(TextBuilderAppend(&b, u"%s", piece.c_str()), nullptr);
  EXPECT_EQ(b.Length, 1200000u);
  EXPECT_EQ(b.Text[1199999], u'p');
  EXPECT_EQ(b.Text[1200000], 0);
  PoolFree(b.Text);
}

// --- The engine as compiled for the firmware -------------------------------------------------

// FormatTestImage hands over its own engine; the test calls the PE32+ code from host code and
// compares every result with the host build of the same source.
struct ImageFixture : BuilderFixture {
  std::unique_ptr<sim::LoadedImage> image;
  FormatTestRecord record{};

  void SetUp() override {
    BuilderFixture::SetUp();
    const char* dir = std::getenv("DXE_EFI_DIR");
    ASSERT_NE(dir, nullptr) << "DXE_EFI_DIR is not set";
    sim::LoadResult r = sim::LoadImageFile(std::string(dir) + "/FormatTestImage.efi");
    ASSERT_TRUE(r.image) << r.error;
    image = std::move(r.image);
    ASSERT_EQ(platform().AddConfigurationTable(FORMAT_TEST_RECORD_GUID, &record), EFI_SUCCESS);
    ASSERT_EQ(image->CallEntry(platform().CoreImageHandle(), platform().SystemTable()), EFI_SUCCESS);
    ASSERT_TRUE(image->Contains(reinterpret_cast<void*>(record.PrintWithMode)));
    FrameInit(platform().SystemTable());  // the host copy of the frame, for the host engine's side of the comparison
  }
};

TEST_F(ImageFixture, FirmwareBuildMatchesTheHostBuild) {
  EXPECT_EQ(std::string(record.Inside, record.InsideLength), "in|-5|123456789ABC|Not Found|Z|7   |");

  std::mt19937_64 rng(99);
  for (int i = 0; i < 2000; ++i) {
    const RandomFormat r = MakeRandomFormat(rng);
    SCOPED_TRACE(r.format);
    const auto& s = r.slots;
    char host[4096], pe[4096];
    const UINTN capacity = 1 + rng() % 200;
    const UINTN n = Call(host, capacity, 0, r.format.c_str(), s);
    const UINTN m = record.PrintWithMode(pe, capacity, 0, r.format.c_str(), s[0], s[1], s[2], s[3], s[4], s[5], s[6],
                                         s[7], s[8], s[9], s[10], s[11]);
    ASSERT_EQ(m, n);
    ASSERT_EQ(std::memcmp(pe, host, n + 1), 0);
  }

  // A wide call with a FORMAT_VA_LIST built by hand: consecutive 64-bit slots.
  UINT64 slots[] = {Slot(u"Boot"), 0x2A};
  CHAR16 wide[32];
  FORMAT_VA_LIST list = reinterpret_cast<char*>(slots);
  EXPECT_EQ(record.FormatCore(wide, 32, OutputWide | FormatWide, u"%s%04X\n", list), 10u);
  EXPECT_EQ(std::u16string(wide), u"Boot002A\r\n");
  EXPECT_EQ(record.PrintWide(wide, 32, u"%s%04X", u"HwErrRec", 0x1F), 12u);
  EXPECT_EQ(std::u16string(wide), u"HwErrRec001F");

  // The image's TextBuilderAppend allocates through the host's boot services.
  TextBuilder b{};
  ASSERT_NE(record.TextBuilderAppend(&b, u"%s(%d)", u"Pci", 3), nullptr);
  ASSERT_NE(record.TextBuilderAppend(&b, u"/%g", &GUID_ARG), nullptr);
  EXPECT_EQ(std::u16string(b.Text), u"Pci(3)/12345678-9ABC-DEF0-0102-030405060708");
  EXPECT_EQ(Live(), 1u);
  RefuseNextAllocation();
  EXPECT_EQ(record.TextBuilderAppend(&b, u"%a", "a text longer than the room that is left over"), nullptr);
  EXPECT_EQ(b.Text, nullptr);
  EXPECT_EQ(Live(), 0u);
}

}  // namespace
