// Firmware update times: LastUpdateTime from the capsule results, the list the board's health
// record ends with, and instances that cannot be read.
#include "board/PhatTestSupport.h"

namespace phattest {
namespace {

// Runs CollectFirmwareUpdateTimes on a simulated platform and compares its list with the times
// planted in capsule result variables. A test adds firmware management instances with Fmp, stores
// results and a CapsuleLast text through the fixture, then calls Collect, which splits the list
// into 32-byte entries: 16 bytes of time, 16 of image type. The stored side is checked too, since
// the collector keeps a LastUpdateTime variable under the image type GUID. Tests that loop over
// cases repeat Renew, fmps_.clear and Start, in that order, before adding instances.
const EFI_GUID kBios = G(0xB105);
const EFI_GUID kEc = G(0xEC);
const EFI_GUID kFmpCapsule = {0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}};
const EFI_GUID kCapsuleReport = {0x39B68C46, 0xF7FB, 0x441B, {0xB6, 0xEC, 0x16, 0xB0, 0xF6, 0x98, 0x21, 0xF3}};

EFI_TIME Day(uint8_t day) { return EFI_TIME{2025, 6, day, 10, 30, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0}; }
// Times are compared as raw bytes, so the pad bytes count as well; Day sets them to 0 to keep the
// comparison exact.
Bytes TimeBytes(const EFI_TIME& t) {
  Bytes b(16);
  std::memcpy(b.data(), &t, 16);
  return b;
}

// A capsule result variable: header, then the firmware management part and a file name.
Bytes CapsuleResult(const EFI_GUID& image, const EFI_TIME& when, EFI_STATUS status, const EFI_GUID& capsule = kFmpCapsule) {
  // The 68 bytes end exactly after the image type: a 48-byte header, 4 bytes of version and
  // indexes, then the GUID at 52 to 67.
  Bytes r(68, 0);
  PutGuid(r, 8, capsule);
  std::memcpy(&r[24], &when, 16);
  Put64(r, 40, status);
  Put16(r, 48, 1);
  PutGuid(r, 52, image);
  for (char16_t c : std::u16string(u"fw.cap") + u'\0') r.insert(r.end(), {static_cast<uint8_t>(c), 0});
  // Written last because the name has just lengthened the vector: 68 + 7 characters of 2 bytes =
  // 82.
  Put32(r, 0, static_cast<uint32_t>(r.size()));
  return r;
}

class FirmwareUpdateTimesTest : public PhatTest {
 protected:
  // The index is four uppercase hexadecimal digits, so 0x100 names Capsule0100. Attributes 7 are
  // non-volatile, boot service and runtime access.
  void Capsule(unsigned index, const Bytes& result) {
    char name[16];
    std::snprintf(name, sizeof name, "Capsule%04X", index);
    platform().SetVariable(sim::Utf16(name), kCapsuleReport, 7, result);
  }
  void Last(const std::u16string& text, bool terminated = true) {
    Bytes b;
    for (char16_t c : text) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    if (terminated) b.insert(b.end(), {0, 0});
    platform().SetVariable(u"CapsuleLast", kCapsuleReport, 7, b);
  }
  // Absence is a legitimate answer here, not a failure; a variable that exists must be
  // non-volatile with boot service access only (3).
  std::optional<Bytes> LastUpdateTime(const EFI_GUID& image) {
    auto v = platform().FindVariable(u"LastUpdateTime", image);
    if (!v) return std::nullopt;
    EXPECT_EQ(v->attributes, 3u);
    return v->data;
  }
  // The entries, as (time bytes, image type).
  std::vector<std::pair<Bytes, EFI_GUID>> Collect(EFI_STATUS want = EFI_SUCCESS) {
    UINT8* list = nullptr;
    UINT32 size = 0;
    EXPECT_EQ(CollectFirmwareUpdateTimes(&list, &size), want);
    std::vector<std::pair<Bytes, EFI_GUID>> out;
    if (list == nullptr) return out;
    // The entries are copied out before the pool buffer is freed, so callers never hold pointers
    // into it.
    Bytes bytes(list, list + size);
    PoolFree(list);
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32)
      out.emplace_back(Bytes(bytes.begin() + at, bytes.begin() + at + 16), GetGuid(bytes, at + 16));
    return out;
  }
};

TEST_F(FirmwareUpdateTimesTest, TheHighestSuccessfulResultForTheImageWins) {
  Fmp({{kBios, u"BIOS"}});
  // A successful result for an image without an instance: it must neither add an entry nor create
  // a LastUpdateTime variable.
  Capsule(0, CapsuleResult(kEc, Day(1), EFI_SUCCESS));
  Capsule(1, CapsuleResult(kBios, Day(2), EFI_SUCCESS));
  Capsule(2, CapsuleResult(kBios, Day(3), EFI_DEVICE_ERROR));
  Capsule(3, CapsuleResult(kBios, Day(4), EFI_SUCCESS));
  Capsule(4, CapsuleResult(kBios, Day(5), EFI_SUCCESS));  // past CapsuleLast
  Last(u"Capsule0003");
  auto entries = Collect();
  ASSERT_EQ(entries.size(), 1u);
  // Index 3 wins: index 1 is older, index 2 failed, and index 4 lies beyond the limit that
  // CapsuleLast sets.
  EXPECT_EQ(entries[0].first, TimeBytes(Day(4)));
  EXPECT_TRUE(Same(entries[0].second, kBios));
  EXPECT_EQ(LastUpdateTime(kBios), TimeBytes(Day(4)));
  EXPECT_FALSE(LastUpdateTime(kEc).has_value());
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

TEST_F(FirmwareUpdateTimesTest, ResultsThatDoNotCount) {
  struct Case {
    const char* name;
    Bytes result;
  };
  Bytes shortResult = CapsuleResult(kBios, Day(9), EFI_SUCCESS);
  // One byte short of the 68 that the image type needs; the header still gives the full size, so
  // the length of the data has to decide.
  shortResult.resize(67);
  const Case cases[] = {
      {"an error status", CapsuleResult(kBios, Day(9), EFI_ABORTED)},
      {"another image", CapsuleResult(kEc, Day(9), EFI_SUCCESS)},
      {"not a firmware management capsule", CapsuleResult(kBios, Day(9), EFI_SUCCESS, G(0xCA95))},
      {"too short for the image type", shortResult},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    fmps_.clear();
    Start();
    Fmp({{kBios, u"BIOS"}});
    // Day 1 differs from the results' Day 9, so a result that was wrongly accepted would show up
    // in the entry.
    platform().SetVariable(u"LastUpdateTime", kBios, 3, TimeBytes(Day(1)));
    Capsule(0, c.result);
    Last(u"Capsule0000");
    auto entries = Collect();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, TimeBytes(Day(1))) << "the stored time is used unchanged";
  }
  fmps_.clear();
}

TEST_F(FirmwareUpdateTimesTest, CapsuleLastTexts) {
  struct Case {
    const char* name;
    std::u16string text;
    bool terminated;
    bool found;
    unsigned index = 0x100;  // of the one capsule result
  };
  // The digits are hexadecimal: 0100 read as decimal would stop the walk at 100, before the result
  // at 256. FFFF matters because a 16-bit counter wraps to 0 after it and could walk forever.
  // 10100 keeps only its low 16 bits, 0x0100.
  const Case cases[] = {
      {"index 0x0100 is walked to the end", u"Capsule0100", true, true},
      {"without a terminating NUL", u"Capsule0100", false, true},
      {"blanks, zeros and 0x before the digits", u"Capsule  0x100", true, true},
      {"no digits", u"Capsule", true, false},
      {"shorter than its prefix", u"Cap", false, false},
      {"the last possible index is walked to and the walk ends", u"CapsuleFFFF", true, true, 0xFFFF},
      {"the index is kept in 16 bits", u"Capsule10100", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    fmps_.clear();
    Start();
    Fmp({{kBios, u"BIOS"}});
    Capsule(c.index, CapsuleResult(kBios, Day(7), EFI_SUCCESS));
    Last(c.text, c.terminated);
    auto entries = Collect();
    ASSERT_EQ(entries.size(), 1u);
    // With no result found and no stored time, the entry is still listed, with 16 zero bytes as
    // its time.
    EXPECT_EQ(entries[0].first, c.found ? TimeBytes(Day(7)) : Bytes(16, 0));
  }
  fmps_.clear();
}

TEST_F(FirmwareUpdateTimesTest, LastUpdateTimeIsWrittenOnlyWhenItChanges) {
  Fmp({{kBios, u"BIOS"}});
  Capsule(0, CapsuleResult(kBios, Day(2), EFI_SUCCESS));
  Last(u"Capsule0000");
  // The first run stores the time; the second finds the same time stored and must not write it
  // again.
  Collect();
  Collect();
  std::vector<std::string> writes = platform().trace().Of("variable");
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "LastUpdateTime"), 1);
  // The time stays after the capsule results are gone.
  platform().SetVariable(u"Capsule0000", kCapsuleReport, 7, {});
  EXPECT_EQ(Collect()[0].first, TimeBytes(Day(2)));
}

TEST_F(FirmwareUpdateTimesTest, InstancesThatCannotBeReadAreSkipped) {
  Fmp({{kBios, u"BIOS"}});
  Fmp({}).descriptorCount = 0;
  // The image data is present but the count is 0, so this shows that the count decides.
  Fmp({{kEc, u"EC"}}).descriptorCount = 0;   // a list with no descriptor
  Fmp({{G(3), u"ME"}}).imageInfoStatus = EFI_DEVICE_ERROR;  // the last handle fails
  auto entries = Collect();
  ASSERT_EQ(entries.size(), 1u) << "one failing handle does not drop the others";
  EXPECT_EQ(entries[0].first, Bytes(16, 0)) << "never updated";
  EXPECT_TRUE(Same(entries[0].second, kBios));
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

TEST_F(FirmwareUpdateTimesTest, NoInstanceReadable) {
  // No instance at all is EFI_NOT_FOUND; when the only instance fails, its own error is returned
  // instead.
  Collect(EFI_NOT_FOUND);
  Fmp({{G(3), u"ME"}}).imageInfoStatus = EFI_DEVICE_ERROR;
  Collect(EFI_DEVICE_ERROR);
}

TEST_F(FirmwareUpdateTimesTest, EveryAllocationFailedInTurn) {
  auto setUp = [&] {
    Renew();
    fmps_.clear();
    Start();
    Fmp({{kBios, u"BIOS"}});
    Fmp({{kEc, u"EC"}});
    Capsule(0, CapsuleResult(kBios, Day(2), EFI_SUCCESS));
    Capsule(1, CapsuleResult(kEc, Day(3), EFI_SUCCESS));
    Last(u"Capsule0001");
  };
  setUp();
  // A run without faults counts the collector's allocations, which gives the range for the loop
  // below.
  const uint64_t before = platform().Faults().AllocationCount();
  Collect();
  const uint64_t made = platform().Faults().AllocationCount() - before;
  for (uint64_t n = 1; n <= made; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    setUp();
    // Taken after the set-up, so that only pools left behind by the collector make a difference.
    const size_t pools = platform().OutstandingPools();
    platform().Faults().FailAllocationFromNow(n);
    UINT8* list = nullptr;
    UINT32 size = 0;
    const EFI_STATUS status = CollectFirmwareUpdateTimes(&list, &size);
    // A failed allocation may be survived, but success must then come with a list that is not
    // empty.
    if (status == EFI_SUCCESS) {
      EXPECT_GT(size, 0u);
      PoolFree(list);
    } else {
      EXPECT_EQ(list, nullptr);
    }
    EXPECT_EQ(platform().OutstandingPools(), pools);
    EXPECT_TRUE(sim::NoMistakes(platform()));
    // A time is either the capsule's or absent: never half written.
    for (const EFI_GUID& image : {kBios, kEc})
      if (auto t = LastUpdateTime(image)) EXPECT_EQ(*t, TimeBytes(Day(Same(image, kBios) ? 2 : 3)));
  }
  fmps_.clear();
}

}  // namespace
}  // namespace phattest
