#include "support/base/BaseLib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/hw/FakeHw.h"

namespace {

struct HexCase {
  const char16_t* text;
  UINT64 value;
  EFI_STATUS status;
};

TEST(StrHexToUint64, Cases) {
  const HexCase cases[] = {
      {u"  001f", 0x1F, EFI_SUCCESS},
      {u"x10", 0, EFI_SUCCESS},        // 'x' not preceded by a '0' of the string
      {u"0x10", 0x10, EFI_SUCCESS},
      {u"0X1aB", 0x1AB, EFI_SUCCESS},
      {u"\t 00x7", 7, EFI_SUCCESS},    // leading zeros skipped, then the 'x' follows a '0'
      {u" x5", 0, EFI_SUCCESS},        // preceded by a blank, not a '0'
      {u"FFFFFFFFFFFFFFFF", ~0ULL, EFI_SUCCESS},
      {u"FFFFFFFFFFFFFFFFF", ~0ULL, EFI_UNSUPPORTED},
      {u"12g4", 0x12, EFI_SUCCESS},
      {u"", 0, EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    // A preset that no case expects, so a path that forgets to write the output is noticed, also
    // for results of 0.
    UINT64 v = 12345;
    EXPECT_EQ(StrHexToUint64(c.text, &v), c.status) << std::u16string(c.text).size();
    EXPECT_EQ(v, c.value);
  }
  UINT64 v;
  EXPECT_EQ(StrHexToUint64(nullptr, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrHexToUint64(u"1", nullptr), EFI_INVALID_PARAMETER);
  // One character over the limit, refused for its length before any digit is parsed. Its value
  // would overflow as well, so the status tells the two refusals apart.
  std::u16string longText(1000001, u'1');
  EXPECT_EQ(StrHexToUint64(longText.c_str(), &v), EFI_INVALID_PARAMETER);
}

TEST(StrLenBounded, LimitsAndNull) {
  EXPECT_EQ(StrLenBounded(nullptr), 0u);
  EXPECT_EQ(StrLenBounded(u""), 0u);
  EXPECT_EQ(StrLenBounded(u"abc"), 3u);
  std::u16string exact(1000000, u'a');
  EXPECT_EQ(StrLenBounded(exact.c_str()), 1000000u);
  std::u16string over(1000005, u'a');
  EXPECT_EQ(StrLenBounded(over.c_str()), 1000001u);
}

TEST(AsciiStrnLen, Bounds) {
  EXPECT_EQ(AsciiStrnLen(nullptr, 5), 0u);
  EXPECT_EQ(AsciiStrnLen("abc", 0), 0u);
  EXPECT_EQ(AsciiStrnLen("", 5), 0u);
  EXPECT_EQ(AsciiStrnLen("abc", 5), 3u);
  EXPECT_EQ(AsciiStrnLen("abcdef", 4), 4u);
}

TEST(AsciiStrCpyS, RefusalsAndCopy) {
  char dst[8];
  // The fill lets the check after the too-small refusal show that not even the first byte was
  // written.
  std::memset(dst, 'Z', sizeof dst);
  EXPECT_EQ(AsciiStrCpyS(nullptr, 8, "a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCpyS(dst, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCpyS(dst, 0, "a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCpyS(dst, 1000001, "a"), EFI_INVALID_PARAMETER);
  // Exactly as long as the source, without room for the terminator: nothing copied.
  EXPECT_EQ(AsciiStrCpyS(dst, 3, "abc"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(dst[0], 'Z');
  char overlap[16] = "hello";
  // The destination lies two bytes into the source and is caught by the first half of the overlap
  // test. The next call has the source inside the destination's 10 bytes and is caught by the
  // second half.
  EXPECT_EQ(AsciiStrCpyS(overlap + 2, 10, overlap), EFI_ACCESS_DENIED);
  EXPECT_EQ(AsciiStrCpyS(overlap, 10, overlap + 2), EFI_ACCESS_DENIED);
  EXPECT_STREQ(overlap, "hello");
  EXPECT_EQ(AsciiStrCpyS(dst, 4, "abc"), EFI_SUCCESS);
  EXPECT_STREQ(dst, "abc");
}

TEST(Memory, CopyOverlapsBothWays) {
  char a[] = "0123456789";
  CopyMem(a + 2, a, 6);  // destination inside the source: copied backwards
  EXPECT_STREQ(a, "0101234589");
  char b[] = "0123456789";
  // Destination below the source, so the copy runs forwards: "234567" lands on the first six
  // places and "6789" stays.
  CopyMem(b, b + 2, 6);
  EXPECT_STREQ(b, "2345676789");
}

TEST(Memory, FillZeroCompare) {
  UINT8 buf[19];
  SetMem(buf, sizeof buf, 0xAB);
  for (UINT8 x : buf) EXPECT_EQ(x, 0xAB);
  ZeroMem(buf, 11);  // a part, not a multiple of 8
  for (int i = 0; i < 19; ++i) EXPECT_EQ(buf[i], i < 11 ? 0 : 0xAB) << i;
  UINT32 w[3];
  SetMem32(w, sizeof w, 0xDEADBEEF);
  for (UINT32 x : w) EXPECT_EQ(x, 0xDEADBEEFu);
  UINT64 q[2];
  SetMem64(q, sizeof q, 0x0123456789ABCDEFULL);
  EXPECT_EQ(q[1], 0x0123456789ABCDEFULL);
  EXPECT_EQ(CompareMem("abc", "abd", 3), 'c' - 'd');
  EXPECT_EQ(CompareMem("abc", "abd", 0), 0);
  EXPECT_EQ(CompareMem("abc", "abc", 3), 0);
}

TEST(Bits, HighBitSetAndHexDigit) {
  EXPECT_EQ(HighBitSet64(0), -1);
  EXPECT_EQ(HighBitSet64(1), 0);
  EXPECT_EQ(HighBitSet64(0x8000000000000001ULL), 63);
  EXPECT_EQ(HexCharValue(u'7'), 7u);
  EXPECT_EQ(HexCharValue(u'b'), 11u);
  EXPECT_EQ(HexCharValue(u'F'), 15u);
}

TEST(Processor, CacheControlOrderAndCr0Bits) {
  FakeHw hw;
  // Starts with NW set, so that clearing it can be observed.
  hw.cr0 = 0x80000011 | (1ULL << 29);
  AsmDisableCache();
  EXPECT_EQ(hw.cr0 & (3ULL << 29), 1ULL << 30);  // CD set, NW clear
  EXPECT_EQ(hw.wbinvds, 1u);
  AsmEnableCache();
  EXPECT_EQ(hw.cr0 & (3ULL << 29), 0u);
  EXPECT_EQ(hw.wbinvds, 2u);
  CpuFlushTlb();
  EXPECT_EQ(hw.cr3Writes, 1u);
  // The flush writes back the value it read, so CR3 is unchanged after one write.
  EXPECT_EQ(hw.cr3, 0x1000u);
}

}  // namespace
