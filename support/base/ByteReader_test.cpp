/*
 * Exercises the reader on small fixed arrays: little-endian decoding, reads refused without side
 * effects, range checks near the integer limit, and null data.
 */
#include "support/base/ByteReader.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ByteReader, ReadsLittleEndianAndStopsWithoutMovingAtTheEnd) {
  const UINT8 bytes[] = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA};
  ByteReader r(bytes, sizeof(bytes));
  UINT8 b = 0;
  UINT16 w = 0;
  UINT32 d = 0;
  ASSERT_TRUE(r.U8(&b));
  ASSERT_TRUE(r.U16(&w));
  ASSERT_TRUE(r.U32(&d));
  EXPECT_EQ(b, 0x01);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(d, 0x12345678u);
  UINT16 tail = 0xBEEF;
  EXPECT_FALSE(r.U16(&tail));  // one byte left
  EXPECT_EQ(tail, 0xBEEF);     // output untouched
  EXPECT_EQ(r.Offset(), 7u);   // position untouched
  ASSERT_TRUE(r.U8(&b));
  EXPECT_EQ(b, 0xAA);
}

TEST(ByteReader, RangeChecksCatchWrapAround) {
  const UINT8 bytes[16] = {};
  ByteReader r(bytes, sizeof(bytes));
  EXPECT_TRUE(r.Covers(0, 16));
  EXPECT_TRUE(r.Covers(16, 0));
  EXPECT_FALSE(r.Covers(1, 16));
  // 8 plus 2^64-5 wraps to 3; comparing the length with the 8 bytes left avoids the sum.
  EXPECT_FALSE(r.Covers(8, UINT64_MAX - 4));  // offset + length wraps to a small number
  EXPECT_FALSE(r.Skip(UINT64_MAX));
  EXPECT_FALSE(r.Seek(17));
  EXPECT_EQ(r.Sub(8, UINT64_MAX).Size(), 0u);
  EXPECT_EQ(r.Sub(4, 8).Size(), 8u);
  UINT32 v;
  // Four bytes from 13 would end at 17, past 16; from 12 they end exactly at the limit.
  EXPECT_FALSE(r.PeekAt(13, &v));
  EXPECT_TRUE(r.PeekAt(12, &v));
}

TEST(ByteReader, NullDataIsEmpty) {
  // The constructor turns the size into 0 when the data is null.
  ByteReader r(nullptr, 100);
  UINT8 b;
  EXPECT_EQ(r.Size(), 0u);
  EXPECT_FALSE(r.U8(&b));
}

}  // namespace
