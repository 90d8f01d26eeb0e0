// Random layouts against an exact search. For each layout (non-overlapping typed ranges over a
// default type), the ranges are requested one by one with SetRangeTypeInImage; afterwards the
// processor's effective type must equal the layout at every boundary and on either side of it,
// no two MTRRs may overlap in a combination the processor leaves undefined, and the number of
// variable MTRRs is compared with the least number any set of MTRRs needs for that layout.
//
// The exact search: MTRR ranges are aligned power-of-two blocks, so they form a binary tree over
// [0, 2^width). For a node and the set S of types the MTRRs above it lay over it, the least
// number of MTRRs inside the node's subtree is found by trying every subset of types at the
// node and solving both halves; a node the layout gives one type needs 0 or 1 more MTRR (more
// cannot help). Below 1 MiB the fixed ranges rule, so any type is acceptable there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "board/mtrr/Mtrr.h"
#include "board/mtrr/MtrrTestSupport.h"

namespace mtrrtest {
namespace {

constexpr uint64_t MiB = 1ULL << 20, GiB = 1ULL << 30;
constexpr uint32_t TYPES[] = {MTRR_UC, MTRR_WC, MTRR_WT, MTRR_WP, MTRR_WB};
constexpr int INFINITE = 1 << 20;

struct Layout {
  uint32_t defaultType;
  std::vector<Segment> ranges;  // non-overlapping, sorted
};

// The type a set of overlapping MTRR types gives where the processor defines one: UC wins over
// everything, WT over WB, one type is itself; -1 for any other mix.
int Resolve(unsigned set, uint32_t defaultType) {
  if (set == 0) return static_cast<int>(defaultType);
  if (set & (1u << MTRR_UC)) return MTRR_UC;
  if ((set & ~((1u << MTRR_WT) | (1u << MTRR_WB))) == 0) return (set & (1u << MTRR_WT)) ? MTRR_WT : MTRR_WB;
  if ((set & (set - 1)) == 0) return __builtin_ctz(set);
  return -1;
}

class ExactSearch {
 public:
  // wholeSpace: whether one MTRR may cover all of [0, 2^width) (mask 0). The engine never
  // uses one: its largest block is half the space, the default type being the whole-space type.
  ExactSearch(const Layout& layout, unsigned width, bool wholeSpace = true)
      : layout_(layout), top_(1ULL << width), wholeSpace_(wholeSpace) {}
  int Minimum() { return Solve(0, top_, 0); }

 private:
  // The layout's types over [base, base + size) above 1 MiB, as a bit set (0: all below 1 MiB).
  unsigned TypesIn(uint64_t base, uint64_t size) const {
    uint64_t from = std::max(base, MTRR_FIXED_LIMIT), end = base + size;
    if (from >= end) return 0;
    unsigned set = 0;
    uint64_t covered = 0;
    for (const Segment& r : layout_.ranges) {
      uint64_t a = std::max(from, r.base), b = std::min(end, r.base + r.length);
      if (a < b) set |= 1u << r.type, covered += b - a;
    }
    if (covered < end - from) set |= 1u << layout_.defaultType;
    return set;
  }

  int Solve(uint64_t base, uint64_t size, unsigned above) {
    const unsigned present = TypesIn(base, size);
    if (present == 0) return 0;
    const bool wholeSpaceBlocked = size == top_ && !wholeSpace_;
    if ((present & (present - 1)) == 0 && !wholeSpaceBlocked) {
      int want = __builtin_ctz(present);
      if (Resolve(above, layout_.defaultType) == want) return 0;
      for (uint32_t t : TYPES)
        if (Resolve(above | (1u << t), layout_.defaultType) == want) return 1;
      return INFINITE;
    }
    auto key = std::make_tuple(base, size, above);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    int best = INFINITE;
    // A type the node's layout does not hold never helps at the node: only subsets of `present`.
    for (unsigned add = wholeSpaceBlocked ? 0 : present;; add = (add - 1) & present) {
      int cost = __builtin_popcount(add);
      if (cost < best) {
        cost += Solve(base, size / 2, above | add);
        if (cost < best) cost += Solve(base + size / 2, size / 2, above | add);
        best = std::min(best, cost);
      }
      if (add == 0) break;
    }
    memo_[key] = best;
    return best;
  }

  const Layout& layout_;
  uint64_t top_;
  bool wholeSpace_;
  std::map<std::tuple<uint64_t, uint64_t, unsigned>, int> memo_;
};

std::string LayoutText(const Layout& l) {
  const char* names[] = {"UC", "WC", "?", "?", "WT", "WP", "WB"};
  std::string s = std::string("default ") + names[l.defaultType];
  char b[96];
  for (const Segment& r : l.ranges) {
    std::snprintf(b, sizeof b, ", [%#llx, %#llx) %s", (unsigned long long)r.base,
                  (unsigned long long)(r.base + r.length), names[r.type]);
    s += b;
  }
  return s;
}

std::string MtrrText(const MtrrImage& image, unsigned width) {
  TypeRange d[MTRR_VARIABLE_MAX];
  unsigned n = DecodeVariableMtrrs(&image, MTRR_VARIABLE_MAX, width, d);
  std::string s;
  char b[96];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s[%#llx, %#llx) type %u", i ? ", " : "", (unsigned long long)d[i].Base,
                  (unsigned long long)(d[i].Base + d[i].Length), d[i].Type);
    s += b;
  }
  return s;
}

// Random non-overlapping ranges below `region`, on multiples of `unit` (unfriendly) or as
// aligned power-of-two blocks (friendly).
Layout RandomLayout(std::mt19937_64& rng, bool friendly) {
  Layout l;
  l.defaultType = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? MTRR_WB : MTRR_UC;
  const uint64_t region = std::uniform_int_distribution<int>(0, 1)(rng) ? 4 * GiB : 16 * GiB;
  const uint64_t units[] = {64 << 10, MiB, 16 * MiB, 256 * MiB};
  const uint64_t unit = units[std::uniform_int_distribution<int>(0, 3)(rng)];
  const int count = std::uniform_int_distribution<int>(1, 8)(rng);
  auto type = [&] {
    // Mostly WB and UC as firmware lays them, with WT, WC and WP between.
    const uint32_t weighted[] = {MTRR_WB, MTRR_WB, MTRR_WB, MTRR_UC, MTRR_UC, MTRR_WT, MTRR_WC, MTRR_WP};
    return weighted[std::uniform_int_distribution<int>(0, 7)(rng)];
  };
  for (int tries = 0; static_cast<int>(l.ranges.size()) < count && tries < 100; ++tries) {
    Segment r{};
    if (friendly) {
      int log = std::uniform_int_distribution<int>(__builtin_ctzll(unit), 63 - __builtin_clzll(region) - 1)(rng);
      uint64_t size = 1ULL << log;
      r.base = std::uniform_int_distribution<uint64_t>(0, region / size - 1)(rng) * size;
      r.length = size;
    } else {
      uint64_t a = std::uniform_int_distribution<uint64_t>(0, region / unit - 1)(rng) * unit;
      uint64_t b = std::uniform_int_distribution<uint64_t>(a / unit + 1, region / unit)(rng) * unit;
      r.base = a;
      r.length = b - a;
    }
    // A quarter of the layouts have memory from 0, as boards do: the request starts below 1 MiB
    // and the fixed ranges take that part.
    if (tries == 0 && std::uniform_int_distribution<int>(0, 3)(rng) == 0) r.length += r.base, r.base = 0;
    if (r.base + r.length <= MTRR_FIXED_LIMIT) continue;
    r.type = type();
    bool overlaps = false;
    for (const Segment& o : l.ranges) overlaps |= r.base < o.base + o.length && o.base < r.base + r.length;
    if (!overlaps) l.ranges.push_back(r);
  }
  std::sort(l.ranges.begin(), l.ranges.end(), [](const Segment& a, const Segment& b) { return a.base < b.base; });
  return l;
}

uint32_t LayoutTypeAt(const Layout& l, uint64_t a) {
  for (const Segment& r : l.ranges)
    if (a >= r.base && a < r.base + r.length) return r.type;
  return l.defaultType;
}

// Whether every address above 1 MiB is covered by a combination of MTRR types the processor
// defines (checked between every two boundaries of the decoded set).
bool OverlapsDefined(const MtrrImage& image, unsigned width, uint64_t top) {
  TypeRange d[MTRR_VARIABLE_MAX];
  unsigned n = DecodeVariableMtrrs(&image, MTRR_VARIABLE_MAX, width, d);
  std::vector<uint64_t> cuts = {MTRR_FIXED_LIMIT};
  for (unsigned i = 0; i < n; ++i) cuts.push_back(d[i].Base), cuts.push_back(d[i].Base + d[i].Length);
  for (uint64_t c : cuts) {
    if (c < MTRR_FIXED_LIMIT || c >= top) continue;
    unsigned set = 0;
    for (unsigned i = 0; i < n; ++i)
      if (c >= d[i].Base && c < d[i].Base + d[i].Length) set |= 1u << d[i].Type;
    if (set && Resolve(set, MTRR_UC) < 0) return false;
  }
  return true;
}

using MtrrOracleTest = MachineFixture;

TEST_F(MtrrOracleTest, RandomLayoutsGetTheirTypesEverywhereWithTheLeastMtrrs) {
  constexpr unsigned WIDTH = 36;
  Build(32, WIDTH);
  std::mt19937_64 rng(20261224);
  const int LAYOUTS = 1500;
  int compared = 0, differing = 0, refused = 0, tooLarge = 0;
  std::string example;
  for (int n = 0; n < LAYOUTS; ++n) {
    Layout layout = RandomLayout(rng, n % 2 == 0);
    MtrrImage image = Image(layout.defaultType);
    EFI_STATUS status = EFI_SUCCESS;
    for (const Segment& r : layout.ranges) {
      status = SetRangeTypeInImage(&image, r.base, r.length, r.type);
      if (status != EFI_SUCCESS) break;
    }
    const int minimum = ExactSearch(layout, WIDTH).Minimum();
    if (status == EFI_BUFFER_TOO_SMALL) {  // a window of more than 112 pieces: the solver's limit
      ++tooLarge;
      continue;
    }
    if (status != EFI_SUCCESS) {
      // Otherwise only a layout that truly needs more MTRRs than the processor has may be refused.
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << LayoutText(layout);
      EXPECT_GT(minimum, 32) << "refused although " << minimum << " MTRRs do: " << LayoutText(layout);
      ++refused;
      continue;
    }

    ApplyMtrrImage(&image);
    for (const Segment& r : layout.ranges)
      for (uint64_t a : {r.base - 4096, r.base, r.base + r.length - 4096, r.base + r.length}) {
        if (a < MTRR_FIXED_LIMIT || a >= Top()) continue;
        ASSERT_EQ(EffectiveTypeAt(a), LayoutTypeAt(layout, a))
            << "at " << std::hex << a << " for " << LayoutText(layout) << "\nMTRRs " << MtrrText(image, WIDTH);
      }
    ASSERT_TRUE(OverlapsDefined(image, WIDTH, Top())) << LayoutText(layout) << "\nMTRRs " << MtrrText(image, WIDTH);

    const int used = static_cast<int>(ValidSlots(image));
    ASSERT_GE(used, minimum) << "fewer MTRRs than the exact search found: the search is wrong for "
                             << LayoutText(layout);
    ++compared;
    if (used != minimum) {
      ++differing;
      if (example.empty())
        example = LayoutText(layout) + ": " + std::to_string(used) + " MTRRs where " + std::to_string(minimum) +
                  " do\n  " + MtrrText(image, WIDTH);
    }
  }
  std::printf("MTRR oracle: %d layouts compared, %d refused as needing more than 32, %d with a window of more "
              "than 112 pieces; %d (%.1f%%) use more MTRRs than the least\n",
              compared, refused, tooLarge, differing, compared ? 100.0 * differing / compared : 0.0);
  if (!example.empty()) std::printf("  e.g. %s\n", example.c_str());
  RecordProperty("differing", differing);
  EXPECT_EQ(differing, 0) << example;
  EXPECT_GT(compared, LAYOUTS * 8 / 10);
}

// The exact search itself against plain enumeration, on layouts of 512 MiB units below 4 GiB
// (a 32-bit address width): every set of up to four MTRRs over the aligned blocks of whole units
// and the layout's types is tried, smallest sets first (blocks smaller than a unit never help:
// the layout is constant inside each unit). Such layouts fill the whole address space, where one
// MTRR over all of it can save one; the engine's largest block is half the space, so it is held
// to the least count without that block, and the layouts where the two differ are reported.
TEST_F(MtrrOracleTest, TheExactSearchAgreesWithEnumeratingEveryMtrrSet) {
  constexpr unsigned WIDTH = 32, UNITS = 8;
  constexpr uint64_t UNIT = 512 * MiB;
  Build(8, WIDTH);
  std::mt19937_64 rng(7);
  struct Block {
    unsigned first, count;
    uint32_t type;
  };
  int checked = 0, wholeSpaceSaves = 0;
  std::string example;
  for (int n = 0; n < 80; ++n) {
    Layout layout;
    layout.defaultType = n % 3 == 0 ? MTRR_WB : MTRR_UC;
    unsigned at = 0;
    while (at < UNITS) {
      unsigned len = std::min(std::uniform_int_distribution<unsigned>(1, 3)(rng), UNITS - at);
      const uint32_t types[] = {MTRR_WB, MTRR_UC, MTRR_WT, MTRR_WC, MTRR_WB};
      uint32_t t = types[std::uniform_int_distribution<int>(0, 4)(rng)];
      if (t != layout.defaultType) layout.ranges.push_back({at * UNIT, len * UNIT, t});
      at += len;
    }
    std::vector<uint32_t> want(UNITS);
    unsigned present = 1u << MTRR_UC;
    for (unsigned u = 0; u < UNITS; ++u) present |= 1u << (want[u] = LayoutTypeAt(layout, u * UNIT + MTRR_FIXED_LIMIT));
    std::vector<Block> blocks;
    for (unsigned size = 1; size <= UNITS; size *= 2)
      for (unsigned first = 0; first < UNITS; first += size)
        for (uint32_t t : TYPES)
          if (present & (1u << t)) blocks.push_back({first, size, t});
    auto gives = [&](const std::vector<int>& set) {
      for (unsigned u = 0; u < UNITS; ++u) {
        unsigned types = 0;
        for (int b : set)
          if (u >= blocks[b].first && u < blocks[b].first + blocks[b].count) types |= 1u << blocks[b].type;
        if (Resolve(types, layout.defaultType) != static_cast<int>(want[u])) return false;
      }
      return true;
    };
    // The smallest k for which some k-set gives the layout (5: no set of up to four does).
    int enumerated = 5;
    std::vector<int> set;
    std::function<bool(int, int)> search = [&](int from, int left) {
      if (left == 0) return gives(set);
      for (int b = from; b < static_cast<int>(blocks.size()); ++b) {
        set.push_back(b);
        bool found = search(b + 1, left - 1);
        set.pop_back();
        if (found) return true;
      }
      return false;
    };
    for (int k = 0; k <= 4 && enumerated == 5; ++k)
      if (search(0, k)) enumerated = k;
    const int exact = ExactSearch(layout, WIDTH).Minimum();
    if (enumerated == 5) {
      EXPECT_GT(exact, 4) << LayoutText(layout);
      continue;
    }
    ASSERT_EQ(exact, enumerated) << LayoutText(layout);

    MtrrImage image = Image(layout.defaultType);
    for (const Segment& r : layout.ranges) ASSERT_EQ(SetRangeTypeInImage(&image, r.base, r.length, r.type), EFI_SUCCESS);
    const int used = static_cast<int>(ValidSlots(image));
    EXPECT_EQ(used, ExactSearch(layout, WIDTH, false).Minimum()) << LayoutText(layout) << "\nMTRRs " << MtrrText(image, WIDTH);
    if (used != enumerated) {
      ++wholeSpaceSaves;
      if (example.empty())
        example = LayoutText(layout) + ": " + std::to_string(used) + " MTRRs where " + std::to_string(enumerated) +
                  " do with one over the whole space\n  " + MtrrText(image, WIDTH);
    }
    ++checked;
  }
  std::printf("MTRR enumeration: %d small layouts, the exact search agrees on all; %d (%.1f%%) need one MTRR more "
              "without a block over the whole address space\n",
              checked, wholeSpaceSaves, checked ? 100.0 * wholeSpaceSaves / checked : 0.0);
  if (!example.empty()) std::printf("  e.g. %s\n", example.c_str());
  EXPECT_GT(checked, 40);
}

// Whatever a processor holds (masks with holes, bases off their mask's alignment, overlapping
// ranges), a request either fails with one of its statuses and leaves the image, or gives its
// range the requested type. The overlaps are of types the processor resolves (UC over anything,
// WT over WB): for the others (WC or WP with WB, say) it defines no type, and the layout read
// from such registers can only follow one convention.
TEST_F(MtrrOracleTest, ArbitraryRegisterContentsNeverBreakARequest) {
  constexpr unsigned WIDTH = 39;
  Build(32, WIDTH);  // ten slots hold the firmware's registers, the rest room to recompute
  std::mt19937_64 rng(99);
  const uint64_t addressMask = ((1ULL << WIDTH) - 1) & ~0xFFFULL;
  int succeeded = 0;
  for (int n = 0; n < 300; ++n) {
    MtrrImage image = Image(TYPES[rng() % 5] | (rng() % 2 ? 0xC00 : 0));
    for (unsigned i = 0; i < 10; ++i) {
      if (rng() % 3 == 0) continue;
      uint64_t mask = rng() % 2 ? ~((1ULL << (12 + rng() % 27)) - 1) : rng();
      const uint32_t resolvable[] = {MTRR_UC, MTRR_WT, MTRR_WB};
      image.Variables[i] = {(rng() & addressMask) | resolvable[rng() % 3], (mask & addressMask) | MTRR_MASK_VALID};
    }
    const uint64_t size = 1ULL << (12 + rng() % 26);
    const uint64_t base = (rng() % ((1ULL << WIDTH) / size)) * size;
    const uint32_t type = TYPES[rng() % 5];
    MtrrImage before = image;
    EFI_STATUS status = SetRangeTypeInImage(&image, base, size, type);
    if (status != EFI_SUCCESS) {
      EXPECT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_BUFFER_TOO_SMALL || status == EFI_UNSUPPORTED)
          << std::hex << status;
      EXPECT_EQ(std::memcmp(&image, &before, sizeof image), 0);
      continue;
    }
    ++succeeded;
    ApplyMtrrImage(&image);
    for (uint64_t a : {base, base + size / 2, base + size - 4096})
      if (a >= MTRR_FIXED_LIMIT) EXPECT_EQ(EffectiveTypeAt(a), type) << std::hex << a << " in [" << base << ", +" << size << ")"
          << "\nbefore " << MtrrText(before, WIDTH) << "\nafter " << MtrrText(image, WIDTH) << "\ndef " << before.DefaultType;
  }
  EXPECT_GT(succeeded, 100);
}

}  // namespace
}  // namespace mtrrtest
