/*
 * Drives the MTRR engine against a simulated processor and checks both the register images it
 * computes and the memory types those registers give. SetRangeTypeInImage edits an MtrrImage in
 * memory, so many tests stop at the image and compare pairs, slot counts or whole images byte for
 * byte. Tests of memory types go on to write the image with ApplyMtrrImage and ask EffectiveTypeAt
 * or the fixture's map, which answer for the current CPU and not for an image. The last test binds
 * a table of recording functions instead, which log each state change through gCalls and pass the
 * call on through gMachineTable, so both pointers must be set before that table is bound.
 */
#include "board/mtrr/Mtrr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/mtrr/MtrrTestSupport.h"

namespace mtrrtest {
namespace {

constexpr uint64_t KiB = 1ULL << 10, MiB = 1ULL << 20, GiB = 1ULL << 30;

using MtrrEngineTest = MachineFixture;

// Compares whole images, unused pairs included, so a refused request that left a trace anywhere
// fails. Both sides start as copies of one image.
bool SameImage(const MtrrImage& a, const MtrrImage& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The layout the map gives above 1 MiB, for comparing with a requested layout.
std::vector<Segment> Above1M(std::vector<Segment> map) {
  while (!map.empty() && map.front().base + map.front().length <= MTRR_FIXED_LIMIT) map.erase(map.begin());
  if (!map.empty() && map.front().base < MTRR_FIXED_LIMIT) {
    // The length is cut while base still holds the old start. {0, 4 MiB} becomes {1 MiB, 3 MiB};
    // moving base first would make the difference 0 and leave the length at 4 MiB.
    map.front().length -= MTRR_FIXED_LIMIT - map.front().base;
    map.front().base = MTRR_FIXED_LIMIT;
  }
  return map;
}

TEST_F(MtrrEngineTest, RequestsBelowOneMegabyteEditOnlyTheFixedRangeBytesTheyCover) {
  MtrrImage image = Image(MTRR_UC);
  for (auto& f : image.Fixed) f = 0x0606060606060606ULL;
  MtrrImage before = image;
  ASSERT_EQ(SetRangeTypeInImage(&image, 0xA0000, 0x20000, MTRR_UC), EFI_SUCCESS);
  // Fixed[2] covers 0xA0000 to 0xBFFFF in eight 16 KiB steps, exactly the requested range, and UC
  // is 0, so that register alone turns to zero.
  for (unsigned i = 0; i < MTRR_FIXED_COUNT; ++i)
    EXPECT_EQ(image.Fixed[i], i == 2 ? 0u : before.Fixed[i]) << "fixed MSR " << std::hex << MTRR_FIXED_MSRS[i];
  EXPECT_EQ(ValidSlots(image), 0u);
  // The image began with a bare default type; a successful request also sets both enable bits,
  // 0x800 for the MTRRs and 0x400 for the fixed ranges.
  EXPECT_EQ(image.DefaultType, MTRR_UC | 0xC00u);

  // Part of one 4 KiB register and the next: only the covered bytes change.
  ASSERT_EQ(SetRangeTypeInImage(&image, 0xC6000, 0x3000, MTRR_WP), EFI_SUCCESS);
  // Fixed[3] starts at 0xC0000 with one byte per 4 KiB, lowest address in the lowest byte. 0xC6000
  // and 0xC7000 are therefore bytes 6 and 7, the two at the top, and 0xC8000 is byte 0 of
  // Fixed[4].
  EXPECT_EQ(image.Fixed[3], 0x0505060606060606ULL);
  EXPECT_EQ(image.Fixed[4], 0x0606060606060605ULL);

  struct Case {
    const char* what;
    uint64_t base, length;
  } refused[] = {
      {"8 KiB inside a 16 KiB sub-range", 0xA0000, 0x2000},
      {"a base inside a 64 KiB sub-range", 0x8000, 0x8000},
      {"an end inside a 4 KiB register's sub-range", 0xC0000, 0x1800},
  };
  for (const Case& c : refused) {
    MtrrImage kept = image;
    EXPECT_EQ(SetRangeTypeInImage(&image, c.base, c.length, MTRR_WC), EFI_UNSUPPORTED) << c.what;
    EXPECT_TRUE(SameImage(image, kept)) << c.what;
  }
}

TEST_F(MtrrEngineTest, BadRequestsAreRefusedWithTheirStatusAndChangeNothing) {
  MtrrImage image = Image(MTRR_UC);
  // Starts from an image that already holds a range, so a refused request that cleared or rebuilt
  // the slots would show in the comparison.
  ASSERT_EQ(SetRangeTypeInImage(&image, 0, 2 * GiB, MTRR_WB), EFI_SUCCESS);
  const uint64_t top = Top();
  // The wrapping case needs its own overflow check: 4 GiB plus 0xFFFFFFFFFFFFF000 comes out as
  // 0xFFFFF000, which is page aligned and below the address width, so tests of the end alone would
  // accept it.
  struct Case {
    const char* what;
    uint64_t base, length;
    uint32_t type;
    EFI_STATUS status;
  } cases[] = {
      {"length 0", 4 * GiB, 0, MTRR_WB, EFI_INVALID_PARAMETER},
      {"reserved type 2", 4 * GiB, 4 * GiB, 2, EFI_INVALID_PARAMETER},
      {"reserved type 3", 4 * GiB, 4 * GiB, 3, EFI_INVALID_PARAMETER},
      {"no type (7)", 4 * GiB, 4 * GiB, MTRR_NONE, EFI_INVALID_PARAMETER},
      {"type 0x106", 4 * GiB, 4 * GiB, 0x106, EFI_INVALID_PARAMETER},
      {"base not 4 KiB aligned", 4 * GiB + 0x800, 4 * GiB, MTRR_WB, EFI_UNSUPPORTED},
      {"end not 4 KiB aligned", 4 * GiB, 4 * GiB + 1, MTRR_WB, EFI_UNSUPPORTED},
      {"base at the address width", top, 4 * KiB, MTRR_WB, EFI_UNSUPPORTED},
      {"end beyond the address width", top - 4 * GiB, 8 * GiB, MTRR_WB, EFI_UNSUPPORTED},
      {"length wrapping the address space", 4 * GiB, ~0ULL - 4095, MTRR_WB, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    MtrrImage kept = image;
    EXPECT_EQ(SetRangeTypeInImage(&image, c.base, c.length, c.type), c.status) << c.what;
    EXPECT_TRUE(SameImage(image, kept)) << c.what;
  }
  // An end exactly at 2^width is a range's end, not an address beyond it.
  EXPECT_EQ(SetRangeTypeInImage(&image, top - 64 * GiB, 64 * GiB, MTRR_WB), EFI_SUCCESS);

  // A processor without MTRRs (CPUID leaf 1 EDX bit 12 clear) refuses every request.
  machine().CurrentCpu().cpuid[{1, sim::Cpu::ANY_SUBLEAF}].edx &= ~(1u << 12);
  MtrrImage kept = image;
  EXPECT_FALSE(MtrrSupported());
  EXPECT_EQ(SetRangeTypeInImage(&image, 4 * GiB, 4 * GiB, MTRR_WB), EFI_UNSUPPORTED);
  EXPECT_TRUE(SameImage(image, kept));
}

TEST_F(MtrrEngineTest, OneRequestAboveFourGigabytesIsOneMtrrWithTheExactRegisterValues) {
  MtrrImage image = Image(MTRR_UC);
  ASSERT_EQ(SetRangeTypeInImage(&image, 4 * GiB, 4 * GiB, MTRR_WB), EFI_SUCCESS);
  // Only bits 12 up to the address width may be set in a mask. At 39 bits this is 0x7FFFFFF000, so
  // the 4 GiB block gets the mask 0x7F00000000 and, with the valid bit 0x800, 0x7F00000800.
  const uint64_t addressMask = (Top() - 1) & ~0xFFFULL;
  EXPECT_EQ(image.Variables[0].Base, 4 * GiB + MTRR_WB);
  EXPECT_EQ(image.Variables[0].Mask, (~(4 * GiB - 1) & addressMask) | 0x800);
  EXPECT_EQ(ValidSlots(image), 1u);
  EXPECT_EQ(image.DefaultType, 0xC00u);

  // Asking for the type a range already has changes nothing but the enable bits.
  MtrrImage again = image;
  again.DefaultType = MTRR_UC;
  MtrrImage expected = again;
  expected.DefaultType = 0xC00;
  ASSERT_EQ(SetRangeTypeInImage(&again, 5 * GiB, 1 * GiB, MTRR_WB), EFI_SUCCESS);
  EXPECT_TRUE(SameImage(again, expected));
  // This range is covered by no pair and already has type UC through the default, so the request
  // must not spend a slot on it.
  ASSERT_EQ(SetRangeTypeInImage(&again, 8 * GiB, 8 * GiB, MTRR_UC), EFI_SUCCESS);
  EXPECT_TRUE(SameImage(again, expected));
}

// Layouts whose least MTRR count is known, each built by requests from an empty image.
TEST_F(MtrrEngineTest, LayoutsTakeTheLeastMtrrsTheirShapeAllows) {
  struct Request {
    uint64_t base, length;
    uint32_t type;
  };
  struct Case {
    const char* what;
    uint32_t defaultType;
    std::vector<Request> requests;
    // The exact number of valid pairs expected, which can be below the number of aligned blocks.
    // WB to 3.5 GiB would take blocks of 2, 1 and 0.5 GiB, but WB over 4 GiB with UC over the last
    // 512 MiB takes two pairs. [1 MiB, 4 MiB) takes one pair over [0, 4 MiB), since the fixed
    // ranges decide below 1 MiB.
    unsigned mtrrs;
  } cases[] = {
      {"[0, 2 GiB) WB, [2 GiB, 4 GiB) UC, default UC", MTRR_UC, {{0, 2 * GiB, MTRR_WB}, {2 * GiB, 2 * GiB, MTRR_UC}}, 1},
      {"a WT hole in the WB part: WB with WT over it", MTRR_UC,
       {{0, 2 * GiB, MTRR_WB}, {1 * GiB + 256 * MiB, 256 * MiB, MTRR_WT}}, 2},
      {"WB [0, 4 MiB) with default UC: the fixed ranges rule below 1 MiB", MTRR_UC, {{0, 4 * MiB, MTRR_WB}}, 1},
      {"WB [1 MiB, 4 MiB) with default UC", MTRR_UC, {{1 * MiB, 3 * MiB, MTRR_WB}}, 1},
      {"DRAM to 3.5 GiB with a UC hole over WB: WB 4 GiB minus UC 512 MiB", MTRR_UC, {{0, 3584 * MiB, MTRR_WB}}, 2},
      {"default WB, MMIO [3 GiB, 4 GiB) UC around a WC aperture: UC cannot lie under WC", MTRR_WB,
       {{3 * GiB, 1 * GiB, MTRR_UC}, {3 * GiB + 256 * MiB, 256 * MiB, MTRR_WC}}, 3},
      {"a WP flash window over UC", MTRR_UC, {{0, 2 * GiB, MTRR_WB}, {0xFF000000, 16 * MiB, MTRR_WP}}, 2},
      {"[1 MiB, 3 MiB) WB: two pieces", MTRR_UC, {{1 * MiB, 2 * MiB, MTRR_WB}}, 2},
      {"WB [0, 8 GiB) with WT [4 GiB, 5 GiB) and UC [4 GiB, 4.5 GiB)", MTRR_UC,
       {{0, 8 * GiB, MTRR_WB}, {4 * GiB, 1 * GiB, MTRR_WT}, {4 * GiB, 512 * MiB, MTRR_UC}}, 3},
  };
  for (const Case& c : cases) {
    MtrrImage image = Image(c.defaultType);
    for (const Request& r : c.requests)
      ASSERT_EQ(SetRangeTypeInImage(&image, r.base, r.length, r.type), EFI_SUCCESS) << c.what;
    EXPECT_EQ(ValidSlots(image), c.mtrrs) << c.what;
    // And the registers give exactly the requested layout.
    std::vector<Segment> expected = {{0, Top(), c.defaultType}};
    // An independent model of the layout: each request is painted over the list in order, so a
    // later one wins. WB on [0, 2 GiB) turns {0, 512 GiB, UC} into {0, 2 GiB, WB} and {2 GiB, 510
    // GiB, UC}.
    for (const Request& r : c.requests) {
      std::vector<Segment> next;
      for (const Segment& s : expected) {
        uint64_t end = s.base + s.length, rEnd = r.base + r.length;
        // Ranges are half open, so a segment that merely touches the request is kept whole.
        if (end <= r.base || s.base >= rEnd) {
          next.push_back(s);
          continue;
        }
        // A segment that encloses the request leaves a piece on both sides; one lying fully inside
        // it leaves none.
        if (s.base < r.base) next.push_back({s.base, r.base - s.base, s.type});
        if (end > rEnd) next.push_back({rEnd, end - rEnd, s.type});
      }
      next.push_back({r.base, r.length, r.type});
      // The request was appended after the remaining pieces, and the merge below only joins
      // neighbours, so the list must be in address order first.
      std::sort(next.begin(), next.end(), [](const Segment& a, const Segment& b) { return a.base < b.base; });
      expected.clear();
      for (const Segment& s : next)
        if (!expected.empty() && expected.back().type == s.type) expected.back().length += s.length;
        else expected.push_back(s);
    }
    // Below 1 MiB the two may differ rightly: with default WB and no request there, the zeroed
    // fixed registers still give UC.
    EXPECT_EQ(Above1M(EffectiveMap(image)), Above1M(expected)) << c.what;
  }
}

TEST_F(MtrrEngineTest, OneRangeTooManyIsOutOfResourcesAndLeavesTheImage) {
  Build(4);
  MtrrImage image = Image(MTRR_UC);
  // One GiB of UC stays between the ranges, at 4, 6, 8 and 10 GiB, so no two can share a pair and
  // all four slots are taken.
  for (uint64_t i = 0; i < 4; ++i) ASSERT_EQ(SetRangeTypeInImage(&image, (4 + 2 * i) * GiB, GiB, MTRR_WB), EFI_SUCCESS);
  EXPECT_EQ(ValidSlots(image), 4u);
  MtrrImage kept = image;
  EXPECT_EQ(SetRangeTypeInImage(&image, 20 * GiB, GiB, MTRR_WB), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(SameImage(image, kept));
  // Requests that join them free slots instead: [4 GiB, 7 GiB) takes two, [4 GiB, 9 GiB) two.
  EXPECT_EQ(SetRangeTypeInImage(&image, 5 * GiB, GiB, MTRR_WB), EFI_SUCCESS);
  // The full image still accepts the request because the new total counts, not the free slots: [4,
  // 6), [6, 7), [8, 9) and [10, 11) GiB make four.
  EXPECT_EQ(ValidSlots(image), 4u);
  EXPECT_EQ(SetRangeTypeInImage(&image, 7 * GiB, GiB, MTRR_WB), EFI_SUCCESS);
  // Now [4, 8), [8, 9) and [10, 11) GiB are enough, one pair fewer than before.
  EXPECT_EQ(ValidSlots(image), 3u);
}

TEST_F(MtrrEngineTest, MtrrsThatSurviveARecalculationKeepTheirSlots) {
  MtrrImage image = Image(MTRR_UC);
  ASSERT_EQ(SetRangeTypeInImage(&image, 4 * GiB, 4 * GiB, MTRR_WB), EFI_SUCCESS);     // slot 0
  ASSERT_EQ(SetRangeTypeInImage(&image, 16 * GiB, 1 * GiB, MTRR_WC), EFI_SUCCESS);    // slot 1
  ASSERT_EQ(SetRangeTypeInImage(&image, 32 * GiB, 2 * GiB, MTRR_WT), EFI_SUCCESS);    // slot 2
  // Kept to show that pairs stay in place: an engine that closed the gap would move the WT pair
  // from slot 2 to slot 1.
  const MtrrVariablePair slot0 = image.Variables[0], slot2 = image.Variables[2];
  // Dropping the middle one clears its slot only; a new range takes the lowest free slot.
  ASSERT_EQ(SetRangeTypeInImage(&image, 16 * GiB, 1 * GiB, MTRR_UC), EFI_SUCCESS);
  EXPECT_EQ(image.Variables[0].Base, slot0.Base);
  EXPECT_EQ(image.Variables[0].Mask, slot0.Mask);
  EXPECT_EQ(image.Variables[1].Mask, 0u);
  EXPECT_EQ(image.Variables[2].Base, slot2.Base);
  ASSERT_EQ(SetRangeTypeInImage(&image, 64 * GiB, 64 * GiB, MTRR_WP), EFI_SUCCESS);
  EXPECT_EQ(image.Variables[1].Base, 64 * GiB + MTRR_WP);
  EXPECT_EQ(image.Variables[2].Base, slot2.Base);
}

TEST_F(MtrrEngineTest, MoreThan32VariableMtrrsAreTreatedAs32) {
  Build(40);
  EXPECT_EQ(MtrrVariableCount(), 32u);
  MtrrImage image = Image(MTRR_UC);
  for (uint64_t i = 0; i < 33; ++i) {
    EFI_STATUS s = SetRangeTypeInImage(&image, (4 + 2 * i) * GiB, GiB, MTRR_WB);
    EXPECT_EQ(s, i < 32 ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES) << i;
  }
  // The registers beyond pair 31 (0x240 and up) are neither read nor written.
  machine().CurrentCpu().msrs[0x240] = 0x7F00000000 | MTRR_WT;
  // A valid pair for one 4 KiB page at 0x7F00000000, far above the ranges requested here. If pair
  // 32 were read, the lookup at the end would give WT and not UC.
  machine().CurrentCpu().msrs[0x241] = 0x7FFFFFF800;
  ApplyMtrrImage(&image);
  EXPECT_EQ(machine().CurrentCpu().msrs[0x240], 0x7F00000000u | MTRR_WT);
  MtrrImage loaded{};
  // A value no pair of this image has as its base, so the equality below shows that loading really
  // filled the last pair.
  loaded.Variables[32 - 1].Base = 1;
  LoadMtrrImage(&loaded);
  EXPECT_EQ(loaded.Variables[31].Base, image.Variables[31].Base);
  EXPECT_EQ(EffectiveTypeAt(0x7F00000000), MTRR_UC);
}

// Pieces of [a, b): aligned power-of-two blocks as the window solver cuts them.
unsigned Pieces(uint64_t a, uint64_t b, uint64_t alignZero) {
  unsigned n = 0;
  while (a < b) {
    // The block size is the lowest set bit of a, halved until it fits. Zero has no set bit, so the
    // caller gives the alignment to use there. From 3 to 8 this cuts 1 and then 4, two pieces;
    // from 0 to 5 with alignZero 8 it cuts 4 and then 1.
    uint64_t p = a == 0 ? alignZero : a & (~a + 1);
    while (p > b - a) p >>= 1;
    a += p;
    ++n;
  }
  return n;
}

// Seven ranges from 0, WB and WT in turn, with ends full of low bits, then UC (the default) up
// to 2^39: one window [0, 2^38) whose vertex count follows the last end.
std::vector<uint64_t> ManyPieceEnds(unsigned extraPages) {
  std::vector<uint64_t> ends;
  uint64_t at = GiB + 0x1000;
  for (unsigned i = 0; i < 7; ++i) ends.push_back(at += i % 2 == 0 ? 0x5555000 : 0x2AAB000);
  // Only the last end moves, so the first six ranges stay the same and the count varies through
  // the last range and the UC rest alone.
  ends.back() += extraPages * 0x1000ULL;
  return ends;
}
unsigned WindowVertices(const std::vector<uint64_t>& ends) {
  const uint64_t half = 1ULL << 38;
  unsigned n = 0;
  uint64_t from = 0;
  for (uint64_t e : ends) n += Pieces(from, e, half), from = e;
  // Pieces laid end to end have one more boundary than there are pieces, hence the final 1.
  return n + Pieces(from, half, half) + 1;
}

TEST_F(MtrrEngineTest, AWindowOfMoreThan112VerticesIsBufferTooSmall) {
  Build(32, 39);
  auto run = [&](const std::vector<uint64_t>& ends) {
    MtrrImage image = Image(MTRR_UC);
    uint64_t from = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      // Each range begins where the one before ended, and neighbours differ in type, so none can
      // merge. The first status other than success ends the run and is its result.
      EFI_STATUS s = SetRangeTypeInImage(&image, from, ends[i] - from, i % 2 == 0 ? MTRR_WB : MTRR_WT);
      if (s != EFI_SUCCESS) return s;
      from = ends[i];
    }
    // The cast gives both return statements the same type, which the deduced return type of the
    // lambda requires.
    return EFI_STATUS(EFI_SUCCESS);
  };
  // Searches for the first page counts that give exactly 112 and 113 vertices. If no such count
  // turns up among the 200 tried, the assertions stop the test rather than let it check some other
  // size.
  int fits = -1, exceeds = -1;
  for (unsigned extra = 0; extra < 200 && (fits < 0 || exceeds < 0); ++extra) {
    unsigned v = WindowVertices(ManyPieceEnds(extra));
    if (v == 112 && fits < 0) fits = static_cast<int>(extra);
    if (v == 113 && exceeds < 0) exceeds = static_cast<int>(extra);
  }
  ASSERT_GE(fits, 0);
  ASSERT_GE(exceeds, 0);
  // 112 vertices fit the scratch (the set may still need more MTRRs than there are); 113 do not.
  EXPECT_NE(run(ManyPieceEnds(fits)), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(run(ManyPieceEnds(exceeds)), EFI_BUFFER_TOO_SMALL);
}

TEST_F(MtrrEngineTest, EffectiveTypeResolvesOverlapsInRegisterOrder) {
  struct Case {
    const char* what;
    std::vector<uint32_t> types;  // MTRRs over the same range, in slot order
    uint32_t expected;
  } cases[] = {
      {"WB alone", {MTRR_WB}, MTRR_WB},
      {"UC over WB", {MTRR_WB, MTRR_UC}, MTRR_UC},
      {"WB after UC", {MTRR_UC, MTRR_WB}, MTRR_UC},
      {"WT over WB", {MTRR_WB, MTRR_WT}, MTRR_WT},
      {"WB after WT", {MTRR_WT, MTRR_WB}, MTRR_WT},
      {"WC after WB: the later one", {MTRR_WB, MTRR_WC}, MTRR_WC},
      {"WB twice", {MTRR_WB, MTRR_WB}, MTRR_WB},
  };
  for (const Case& c : cases) {
    // WP is the result of none of the cases, so a lookup that missed the pairs and fell through to
    // the default cannot pass by chance.
    MtrrImage image = Image(MTRR_WP | 0xC00);
    for (size_t i = 0; i < c.types.size(); ++i)
      image.Variables[i] = {4 * GiB | c.types[i], (~(GiB - 1) & ((Top() - 1) & ~0xFFFULL)) | 0x800};
    ApplyMtrrImage(&image);
    EXPECT_EQ(EffectiveTypeAt(4 * GiB + 12345), c.expected) << c.what;
    EXPECT_EQ(EffectiveTypeAt(5 * GiB), MTRR_WP) << c.what << ": the default beyond it";
  }
  // Fixed ranges rule below 1 MiB while FE is set; with E clear everything is UC.
  MtrrImage image = Image(MTRR_WB | 0xC00);
  // All eight 16 KiB steps from 0xA0000 become WC. 0x9C000 belongs to Fixed[1], which is still
  // zero, and so reads as UC although the default is WB.
  image.Fixed[2] = 0x0101010101010101ULL;
  ApplyMtrrImage(&image);
  EXPECT_EQ(EffectiveTypeAt(0xA4000), MTRR_WC);
  EXPECT_EQ(EffectiveTypeAt(0x9C000), MTRR_UC);
  // With 0x800 set but 0x400 clear, the fixed registers are ignored and 0xA4000 takes the default
  // type.
  image.DefaultType = MTRR_WB | 0x800;
  ApplyMtrrImage(&image);
  EXPECT_EQ(EffectiveTypeAt(0xA4000), MTRR_WB);
  image.DefaultType = MTRR_WB;
  ApplyMtrrImage(&image);
  EXPECT_EQ(EffectiveTypeAt(4 * GiB), MTRR_UC);
}

// Every hardware-table call ApplyMtrrImage makes, forwarded to the machine model.
std::vector<std::string>* gCalls = nullptr;
const HW_ACCESS_TABLE* gMachineTable = nullptr;

// Upper-case digits without leading zeros; the expected strings must be spelled the same way.
// Sixteen digits and the terminator fit the buffer.
std::string HexText(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(v));
  return b;
}
// Reads are passed on without a log entry, so the expected sequence lists only calls that change
// state.
UINT64 EFIAPI RecReadMsr(UINT32 i) { return gMachineTable->ReadMsr(i); }
void EFIAPI RecWriteMsr(UINT32 i, UINT64 v) {
  gCalls->push_back("wrmsr " + HexText(i) + "=" + HexText(v));
  gMachineTable->WriteMsr(i, v);
}
UINT64 EFIAPI RecReadCr0() { return gMachineTable->ReadCr0(); }
void EFIAPI RecWriteCr0(UINT64 v) {
  gCalls->push_back("cr0=" + HexText(v));
  gMachineTable->WriteCr0(v);
}
UINT64 EFIAPI RecReadCr3() { return gMachineTable->ReadCr3(); }
void EFIAPI RecWriteCr3(UINT64 v) {
  // The value is left out, so the log fixes where the reload happens but not what is written.
  gCalls->push_back("cr3 reload");
  gMachineTable->WriteCr3(v);
}
UINT64 EFIAPI RecReadCr4() { return gMachineTable->ReadCr4(); }
void EFIAPI RecWriteCr4(UINT64 v) {
  gCalls->push_back("cr4=" + HexText(v));
  gMachineTable->WriteCr4(v);
}
void EFIAPI RecWbinvd() {
  gCalls->push_back("wbinvd");
  gMachineTable->Wbinvd();
}
void EFIAPI RecCli() {
  gCalls->push_back("cli");
  gMachineTable->DisableInterrupts();
}
void EFIAPI RecSti() {
  gCalls->push_back("sti");
  gMachineTable->EnableInterrupts();
}

TEST_F(MtrrEngineTest, ApplyWritesTheImageWithCachesOffAndMtrrsDisabledInBetween) {
  Build(2);
  // A copy of the machine's table, so entries not replaced below still reach the model directly.
  HW_ACCESS_TABLE recording = *machine().Table();
  gMachineTable = machine().Table();
  std::vector<std::string> calls;
  gCalls = &calls;
  recording.ReadMsr = RecReadMsr;
  recording.WriteMsr = RecWriteMsr;
  recording.ReadCr0 = RecReadCr0;
  recording.WriteCr0 = RecWriteCr0;
  recording.ReadCr3 = RecReadCr3;
  recording.WriteCr3 = RecWriteCr3;
  recording.ReadCr4 = RecReadCr4;
  recording.WriteCr4 = RecWriteCr4;
  recording.Wbinvd = RecWbinvd;
  recording.DisableInterrupts = RecCli;
  recording.EnableInterrupts = RecSti;
  HwBind(&recording);

  sim::Cpu& cpu = machine().CurrentCpu();
  // Both enable bits set and default type WB. The first write to 0x2FF must clear only 0x800,
  // which gives the 406 expected below.
  cpu.msrs[0x2FF] = 0xC06;
  MtrrImage image{};
  const uint64_t types[] = {MTRR_UC, MTRR_WC, MTRR_WT, MTRR_WP, MTRR_WB};
  // The lowest byte cycles through five types, so neighbouring registers hold different values and
  // a swapped or shifted write shows in the log.
  for (unsigned i = 0; i < MTRR_FIXED_COUNT; ++i) image.Fixed[i] = 0x0606060606060600ULL | types[i % 5];
  image.Variables[0] = {0x100000006, 0x7F00000800};
  image.Variables[1] = {0xC0000000, 0x7FC0000800};
  image.Variables[2] = {0x1234, 0x5678};  // beyond VCNT: never written
  image.DefaultType = 0xC00;
  ApplyMtrrImage(&image);

  // CR0 gains the cache-disable bit 0x40000000, and CR4 drops 0x80, the global-page bit, from 6A0
  // to 620. All ranges are written between 2FF=406 and 2FF=C00, so no half-written set is ever in
  // force, and caching returns only after the second flush.
  std::vector<std::string> expected = {"cli", "cr0=C0010033", "wbinvd", "cr4=620", "cr3 reload", "wrmsr 2FF=406"};
  for (unsigned i = 0; i < MTRR_FIXED_COUNT; ++i)
    expected.push_back("wrmsr " + HexText(MTRR_FIXED_MSRS[i]) + "=" + HexText(image.Fixed[i]));
  for (std::string s : {"wrmsr 200=100000006", "wrmsr 201=7F00000800", "wrmsr 202=C0000000", "wrmsr 203=7FC0000800",
                        "wrmsr 2FF=C00", "cr3 reload", "wbinvd", "cr0=80010033", "cr4=6A0", "sti"})
    expected.push_back(s);
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(cpu.cr0, 0x80010033u);
  EXPECT_EQ(cpu.cr4, 0x6A0u);
  EXPECT_TRUE(cpu.interruptsEnabled);
  EXPECT_EQ(cpu.msrs[0x201], 0x7F00000800u);
  for (const auto& e : machine().GetTrace().Events()) EXPECT_NE(e.kind, "fault") << e.text;

  // Interrupts that were off stay off.
  calls.clear();
  cpu.interruptsEnabled = false;
  ApplyMtrrImage(&image);
  // The CR4 restore as the last entry shows that no sti followed it.
  EXPECT_EQ(calls.back(), "cr4=6A0");
  EXPECT_FALSE(cpu.interruptsEnabled);
  // The recorders write through gCalls, so the machine's own table is bound again before that
  // pointer is cleared.
  HwBind(machine().Table());
  gCalls = nullptr;
}

}  // namespace
}  // namespace mtrrtest
