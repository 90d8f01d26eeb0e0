// The SMBIOS records the board driver adds: the HOB-carried structures, the cache records and
// the processor records that refer to them, and the string-set builder under them.
#include "board/SmbiosTestSupport.h"

namespace smbiostest {
namespace {

using sim::CacheInfo;
using sim::ProcessorInfo;

// ---- Structures carried by SmbiosRecordHob.

TEST_F(SmbiosTest, HobStructuresThatLieWithinTheirHobAreAddedAndOthersAreNot) {
  // Byte 0 of each case is its record type, and no two cases share one, so each outcome can be
  // looked up by type in the protocol's records.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool added;
  };
  // The first case traced: length 6 puts the string-set at offset 6, where 'a' 'b' 0 'c' 0 0 ends
  // it with two NULs, 12 bytes in all. In the third, the 7 bytes are padded to 8, still short of
  // the declared length 9.
  const std::vector<Case> cases = {
      {"strings", {0x80, 6, 0x34, 0x12, 1, 0, 'a', 'b', 0, 'c', 0, 0}, true},
      {"no strings", {0x81, 5, 0, 0, 7, 0, 0}, true},
      {"formatted area longer than the HOB", {0x82, 9, 0, 0, 1, 0, 0}, false},
      {"length below the header", {0x83, 3, 0, 0, 0, 0}, false},
      {"string-set without its double NUL", {0x84, 5, 0, 0, 1, 'a', 'b', 0}, false},
      {"string running to the HOB's end", {0x85, 5, 0, 0, 1, 'a', 'b'}, false},
      {"single NUL at the end", {0x86, 5, 0, 0, 1, 0}, false},
      {"nothing after the formatted area", {0x87, 4, 0, 0}, false},
      {"two bytes", {0x88, 2}, false},
  };
  for (const Case& c : cases) platform().AddRawHob(RawGuidHob(SMBIOS_RECORD_HOB_GUID, c.data));

  EXPECT_EQ(AddHobStructures(), 2u);
  for (const Case& c : cases) {
    auto found = OfType(c.data[0]);
    EXPECT_EQ(found.size(), c.added ? 1u : 0u) << c.name;
  }
  // Copied whole, string-set included, with the handle the protocol gave.
  auto strings = OfType(0x80);
  ASSERT_EQ(strings.size(), 1u);
  // RawGuidHob grows these 12 bytes to 16, so the size has to come from finding the double NUL,
  // not from the HOB's length.
  EXPECT_EQ(strings[0]->bytes.size(), 12u);  // the HOB's padding is not copied
  EXPECT_EQ(sim::SmbiosStrings(strings[0]->bytes), (std::vector<std::string>{"ab", "c"}));
  // The HOB carries 0x1234 in the handle bytes; the stored record must hold the assigned handle
  // there instead.
  EXPECT_EQ(U16(strings[0]->bytes, 2), strings[0]->handle);
  EXPECT_EQ(OfType(0x81)[0]->bytes.size(), 7u);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

// One HOB of each kind is present, so the results come from the missing protocol and not from
// missing input. smbios() and OfType() must not be called here: WithoutSmbios leaves the optional
// they dereference empty.
TEST_F(SmbiosTest, WithoutTheProtocolNothingIsAdded) {
  WithoutSmbios();
  platform().AddGuidHob(SMBIOS_RECORD_HOB_GUID, sim::BoardSmbiosRecords()[0]);
  platform().AddGuidHob(CACHE_INFO_HOB_GUID, sim::CacheInfoHobData(sim::BoardCaches()[0]));
  platform().AddGuidHob(PROCESSOR_INFO_HOB_GUID, sim::ProcessorInfoHobData(sim::BoardProcessor()));
  EXPECT_EQ(AddHobStructures(), 0u);
  EXPECT_EQ(BuildCacheRecords(), EFI_UNSUPPORTED);
  EXPECT_EQ(BuildProcessorRecords(), EFI_UNSUPPORTED);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

// ---- Cache records.

TEST_F(SmbiosTest, CacheRecordLengthFollowsTheProtocolsVersion) {
  struct Case {
    uint8_t major, minor, length;
  };
  // The longer record starts at 3.1, and both numbers count: 2.8 has a minor above 1 but stays
  // short, while 4.0 has a minor of 0 but is long. Comparing the minor alone would get both wrong.
  for (Case c : {Case{2, 8, 0x13}, Case{3, 0, 0x13}, Case{3, 1, 0x1B}, Case{3, 2, 0x1B}, Case{4, 0, 0x1B}}) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    // Each version needs a fresh platform and a reset handle table, or the previous round's HOB
    // and record would still be there and the single-record check would fail.
    Install({c.major, c.minor});
    CacheInfo l2 = sim::BoardCaches()[1];
    platform().AddGuidHob(CACHE_INFO_HOB_GUID, sim::CacheInfoHobData(l2));
    ASSERT_EQ(BuildCacheRecords(), EFI_SUCCESS);
    auto records = OfType(SMBIOS_TYPE_CACHE_INFORMATION);
    ASSERT_EQ(records.size(), 1u);
    const std::vector<uint8_t>& r = records[0]->bytes;
    // Fatal on mismatch, because the comparison below uses the expected length as an iterator
    // bound into the record.
    ASSERT_EQ(r[1], c.length);
    // The two extra bytes are the string's own NUL and the one that closes the set: 0x13 + 8 + 2 =
    // 29 bytes, or 0x1B + 8 + 2 = 37.
    EXPECT_EQ(r.size(), c.length + std::string("L2 Cache").size() + 2);
    // The HOB's fields land at the same offsets; the 3.1 sizes only in the longer record.
    const std::vector<uint8_t> hob = sim::CacheInfoHobData(l2);
    // Offsets 0 to 3 are left out: they are the record's header, with the type, the length and the
    // handle the protocol assigned.
    EXPECT_TRUE(std::equal(r.begin() + 4, r.begin() + c.length, hob.begin() + 4));
    EXPECT_EQ(sim::SmbiosStrings(r), std::vector<std::string>{"L2 Cache"});
    EXPECT_EQ(gSmbiosState.CacheHandles[1], records[0]->handle);
  }
}

TEST_F(SmbiosTest, CacheHobsAreCheckedAndTheirHandlesKeptBySocketAndLevel) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool added;
    // The slot is socket * 3 + level - 1: socket 2 level 3 gives 8, and socket 1 level 2 gives 4.
    int slot;  // index in the cache-handle table, -1 for none
    uint8_t fill = 0xAA;  // the HOB's padding
  };
  CacheInfo l1 = sim::BoardCaches()[0];
  CacheInfo socket2l3 = sim::BoardCaches()[2];
  socket2l3.socket = 2;
  CacheInfo level4 = l1;
  // The low three bits hold the level less one, so 0x0183 & 7 = 3 means level 4. The table keeps
  // three levels a socket; without a level check this handle would land in slot 3, which belongs
  // to socket 1 level 1.
  level4.configuration = 0x0183;
  CacheInfo socket8 = l1;
  socket8.socket = 8;
  CacheInfo noStrings = sim::BoardCaches()[1];
  noStrings.socket = 1;
  noStrings.socketDesignation = 0;
  noStrings.strings.clear();
  CacheInfo pastTheSet = l1;
  pastTheSet.socket = 3;
  // String numbers start at 1 and this HOB carries one string, so 2 refers to nothing.
  pastTheSet.socketDesignation = 2;
  std::vector<uint8_t> unterminated = sim::CacheInfoHobData(l1);
  unterminated.resize(unterminated.size() - 2);  // "L1 Cache" without its NULs
  std::vector<uint8_t> shortHob = sim::CacheInfoHobData(l1);
  // Even the padded 24 bytes fall short of the 0x1B (27) bytes of formatted fields.
  shortHob.resize(20);  // 24 with its padding
  const std::vector<Case> cases = {
      {"socket 0 level 1", sim::CacheInfoHobData(l1), true, 0},
      {"socket 2 level 3", sim::CacheInfoHobData(socket2l3), true, 8},
      {"level 4: added, no handle kept", sim::CacheInfoHobData(level4), true, -1},
      {"socket 8", sim::CacheInfoHobData(socket8), false, -1},
      {"no strings (padded with zeros)", sim::CacheInfoHobData(noStrings), true, 4, 0},
      {"socket designation past the string-set", sim::CacheInfoHobData(pastTheSet), false, -1},
      {"string-set without its double NUL", unterminated, false, -1},
      {"HOB shorter than the formatted fields", shortHob, false, -1},
  };
  for (const Case& c : cases) platform().AddRawHob(RawGuidHob(CACHE_INFO_HOB_GUID, c.data, c.fill));
  // A malformed HOB is passed over without an error, and the walk goes on: the case after socket 8
  // is still added. A failed add, by contrast, ends the build.
  ASSERT_EQ(BuildCacheRecords(), EFI_SUCCESS);

  auto records = OfType(SMBIOS_TYPE_CACHE_INFORMATION);
  // Records are matched to cases by position, which relies on them being added in HOB order.
  // Refused cases consume no record.
  size_t next = 0;
  std::vector<bool> filled(SMBIOS_CACHE_HANDLES, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.added) continue;
    ASSERT_LT(next, records.size());
    const auto* r = records[next++];
    if (c.slot >= 0) {
      EXPECT_EQ(gSmbiosState.CacheHandles[c.slot], r->handle);
      filled[c.slot] = true;
    }
  }
  // Catches a record too many, which the loop above would not notice if it came last.
  EXPECT_EQ(next, records.size());
  for (size_t i = 0; i < SMBIOS_CACHE_HANDLES; ++i)
    if (!filled[i]) EXPECT_EQ(gSmbiosState.CacheHandles[i], SMBIOS_HANDLE_NONE) << "slot " << i;
  // The record without strings ends with the double NUL right after its formatted area.
  const auto* bare = records[3];
  // Index 3 is the fourth accepted case, since socket 8 before it was refused. Its size is 27 + 2
  // = 29 bytes.
  ASSERT_EQ(bare->bytes.size(), 0x1Bu + 2);
  EXPECT_EQ(bare->bytes[0x1B], 0);
  EXPECT_EQ(bare->bytes[0x1C], 0);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

TEST_F(SmbiosTest, AFailedCacheAddEndsTheBuildWithItsStatus) {
  for (const CacheInfo& c : sim::BoardCaches()) platform().AddGuidHob(CACHE_INFO_HOB_GUID, sim::CacheInfoHobData(c));
  // One add goes through and the next one fails. The failure strikes once, so a third add would
  // succeed; the empty L3 slot below therefore shows that the build stopped at L2.
  smbios().FailAdds(EFI_OUT_OF_RESOURCES, 1);
  EXPECT_EQ(BuildCacheRecords(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(OfType(SMBIOS_TYPE_CACHE_INFORMATION).size(), 1u);
  EXPECT_NE(gSmbiosState.CacheHandles[0], SMBIOS_HANDLE_NONE);
  EXPECT_EQ(gSmbiosState.CacheHandles[1], SMBIOS_HANDLE_NONE);
  EXPECT_EQ(gSmbiosState.CacheHandles[2], SMBIOS_HANDLE_NONE);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

// ---- Processor records.

struct ProcessorRecord {
  std::vector<uint8_t> bytes;
  // String number n of a field is element n - 1. String() reads it with at(), so a number past the
  // set throws instead of reading out of bounds.
  std::vector<std::string> strings;
  uint8_t At(size_t offset) const { return bytes[offset]; }
  uint16_t Word(size_t offset) const { return U16(bytes, offset); }
  // The text of a string field, "" for 0.
  std::string String(size_t field) const { return bytes[field] == 0 ? "" : strings.at(bytes[field] - 1); }
};

class ProcessorRecordTest : public SmbiosTest {
 protected:
  // The HOBs join those already on the platform, so a test that builds several times calls
  // Install() before each. Cache records must be built first if the processors are to refer to
  // them.
  std::vector<ProcessorRecord> Build(const std::vector<ProcessorInfo>& processors) {
    for (const ProcessorInfo& p : processors)
      platform().AddGuidHob(PROCESSOR_INFO_HOB_GUID, sim::ProcessorInfoHobData(p));
    // Success is expected even when a processor is left out, as with socket 9 below.
    EXPECT_EQ(BuildProcessorRecords(), EFI_SUCCESS);
    std::vector<ProcessorRecord> out;
    for (const auto* s : OfType(SMBIOS_TYPE_PROCESSOR_INFORMATION)) out.push_back({s->bytes, sim::SmbiosStrings(s->bytes)});
    return out;
  }
};

TEST_F(ProcessorRecordTest, StringsAreNumberedOverThoseThatArePresent) {
  struct Case {
    const char* name;
    // These flags tell which of the HOB's two strings comes first; with neither set, both are
    // ignored.
    uint8_t manufacturerFirst, versionFirst;
    std::vector<std::string> hob;
    uint8_t numbers[6];  // socket, manufacturer, version, serial, asset tag, part number
    const char* manufacturer;
    const char* version;
  };
  // An absent string gets number 0 and uses up no number. With an empty manufacturer the socket is
  // 1, the version moves up to 2 and the serial number to 3. The record's order is fixed: with the
  // version first in the HOB, the manufacturer is still 2 and the version 3.
  const std::vector<Case> cases = {
      {"manufacturer first", 1, 0, {"Maker", "Model 7"}, {1, 2, 3, 4, 5, 6}, "Maker", "Model 7"},
      {"version first", 0, 1, {"Model 7", "Maker"}, {1, 2, 3, 4, 5, 6}, "Maker", "Model 7"},
      {"both flags: offset 7 wins", 1, 1, {"Maker", "Model 7"}, {1, 2, 3, 4, 5, 6}, "Maker", "Model 7"},
      {"empty manufacturer", 1, 0, {"", "Model 7"}, {1, 0, 2, 3, 4, 5}, "", "Model 7"},
      {"no flag: neither string", 0, 0, {"Maker", "Model 7"}, {1, 0, 0, 2, 3, 4}, "", ""},
      {"one string only", 1, 0, {"Maker"}, {1, 2, 0, 3, 4, 5}, "Maker", ""},
      {"no strings", 1, 0, {}, {1, 0, 0, 2, 3, 4}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    ProcessorInfo p = sim::BoardProcessor();
    p.manufacturerFirst = c.manufacturerFirst;
    p.versionFirst = c.versionFirst;
    p.strings = c.hob;
    auto records = Build({p});
    ASSERT_EQ(records.size(), 1u);
    const ProcessorRecord& r = records[0];
    // Same order as Case::numbers, since the loop pairs them by index.
    const size_t fields[6] = {0x04, 0x07, 0x10, 0x20, 0x21, 0x22};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.At(fields[i]), c.numbers[i]) << "field " << std::hex << fields[i];
    // The socket and O.E.M. texts stay the same whatever strings the HOB carries.
    EXPECT_EQ(r.String(0x04), "U3E1");
    EXPECT_EQ(r.String(0x07), c.manufacturer);
    EXPECT_EQ(r.String(0x10), c.version);
    EXPECT_EQ(r.String(0x20), "To Be Filled By O.E.M.");
    EXPECT_EQ(r.String(0x22), "To Be Filled By O.E.M.");
  }
}

TEST_F(ProcessorRecordTest, CountsAndFamiliesTooLargeForTheirByteGoIntoTheWordFields) {
  struct Case {
    uint16_t family, cores, enabled, threads;
    uint8_t familyByte, coresByte, enabledByte, threadsByte;
  };
  // 255 is already too large for a count byte, because 0xFF there means "see the word field".
  // Plain truncation would turn 256 enabled cores into 0 and 300 cores into 44. A family above
  // 0xFF puts 0xFE in its byte. Zero counts pass through unchanged.
  const std::vector<Case> cases = {
      {0xC6, 12, 10, 20, 0xC6, 12, 10, 20},
      {0xC6, 300, 256, 600, 0xC6, 0xFF, 0xFF, 0xFF},
      {0xC6, 255, 255, 255, 0xC6, 0xFF, 0xFF, 0xFF},
      {0x100, 1, 1, 1, 0xFE, 1, 1, 1},
      {0x2C1, 0, 0, 0, 0xFE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cores " + std::to_string(c.cores) + " family " + std::to_string(c.family));
    Install();
    ProcessorInfo p = sim::BoardProcessor();
    p.family = c.family;
    p.coreCount = c.cores;
    p.coresEnabled = c.enabled;
    p.threadCount = c.threads;
    auto records = Build({p});
    ASSERT_EQ(records.size(), 1u);
    const ProcessorRecord& r = records[0];
    EXPECT_EQ(r.At(0x06), c.familyByte);
    // The word fields hold the full value in every case, including those where the byte was large
    // enough.
    EXPECT_EQ(r.Word(0x28), c.family);
    EXPECT_EQ(r.At(0x23), c.coresByte);
    EXPECT_EQ(r.At(0x24), c.enabledByte);
    EXPECT_EQ(r.At(0x25), c.threadsByte);
    EXPECT_EQ(r.Word(0x2A), c.cores);
    EXPECT_EQ(r.Word(0x2C), c.enabled);
    EXPECT_EQ(r.Word(0x2E), c.threads);
  }
}

TEST_F(ProcessorRecordTest, TheOtherFieldsComeFromTheHob) {
  const ProcessorInfo p = sim::BoardProcessor();
  auto records = Build({p});
  ASSERT_EQ(records.size(), 1u);
  const ProcessorRecord& r = records[0];
  EXPECT_EQ(r.At(0), 4);
  EXPECT_EQ(r.At(1), 0x30);
  EXPECT_EQ(r.At(0x05), p.type);
  uint64_t id;
  // Copied bytewise because the 8-byte field sits in a byte vector that promises no alignment for
  // a UINT64 read.
  std::memcpy(&id, r.bytes.data() + 0x08, 8);
  EXPECT_EQ(id, p.id);
  EXPECT_EQ(r.At(0x11), p.voltage);
  EXPECT_EQ(r.Word(0x12), p.externalClock);
  EXPECT_EQ(r.Word(0x14), p.maxSpeed);
  EXPECT_EQ(r.Word(0x16), p.currentSpeed);
  EXPECT_EQ(r.At(0x18), p.status);
  EXPECT_EQ(r.At(0x19), p.upgrade);
  EXPECT_EQ(r.Word(0x26), p.characteristics);
  // Formatted area, six strings of the list, the final NUL.
  size_t strings = 0;
  for (const auto& s : r.strings) strings += s.size() + 1;
  // Each string counts its own NUL, and the last 1 is the NUL that closes the set.
  EXPECT_EQ(r.bytes.size(), 0x30 + strings + 1);
  EXPECT_EQ(r.strings.size(), 6u);
}

TEST_F(ProcessorRecordTest, EachProcessorReferesToItsOwnSocketsCaches) {
  // Socket 0 has all three levels, socket 1 only level 2; socket 9 is not a socket.
  std::vector<CacheInfo> caches = sim::BoardCaches();
  CacheInfo s1l2 = caches[1];
  s1l2.socket = 1;
  caches.push_back(s1l2);
  for (const CacheInfo& c : caches) platform().AddGuidHob(CACHE_INFO_HOB_GUID, sim::CacheInfoHobData(c));
  // This has to run before the processor build, which takes its cache handles from the table
  // filled here.
  ASSERT_EQ(BuildCacheRecords(), EFI_SUCCESS);
  auto cacheRecords = OfType(SMBIOS_TYPE_CACHE_INFORMATION);
  ASSERT_EQ(cacheRecords.size(), 4u);

  ProcessorInfo p0 = sim::BoardProcessor(), p1 = p0, p9 = p0;
  p1.socket = 1;
  p9.socket = 9;
  auto records = Build({p0, p1, p9});
  ASSERT_EQ(records.size(), 2u);
  // The handles for levels 1, 2 and 3 are words at 0x1A, 0x1C and 0x1E.
  for (int level = 0; level < 3; ++level) EXPECT_EQ(records[0].Word(0x1A + 2 * level), cacheRecords[level]->handle);
  EXPECT_EQ(records[1].Word(0x1A), SMBIOS_HANDLE_NONE);
  // Socket 1's L2 was pushed last, so it is the fourth cache record; its handle sits in slot 1 * 3
  // + 1 = 4.
  EXPECT_EQ(records[1].Word(0x1C), cacheRecords[3]->handle);
  EXPECT_EQ(records[1].Word(0x1E), SMBIOS_HANDLE_NONE);
  // Each record numbers its strings from 1 again.
  EXPECT_EQ(records[1].At(0x04), 1);
  EXPECT_EQ(records[1].String(0x04), "U3E1");
}

TEST_F(ProcessorRecordTest, ProcessorsWithoutCacheRecordsSayNoCache) {
  for (const CacheInfo& c : sim::BoardCaches()) platform().AddGuidHob(CACHE_INFO_HOB_GUID, sim::CacheInfoHobData(c));
  // Only that one add fails, so the processor record added later still goes through.
  smbios().FailAdds(EFI_DEVICE_ERROR, 1);  // the L2 record
  EXPECT_EQ(BuildCacheRecords(), EFI_DEVICE_ERROR);
  auto records = Build({sim::BoardProcessor()});
  ASSERT_EQ(records.size(), 1u);
  // The L1 handle stored before the failure stays usable; an aborted cache build does not clear
  // the table.
  EXPECT_EQ(records[0].Word(0x1A), OfType(SMBIOS_TYPE_CACHE_INFORMATION)[0]->handle);
  EXPECT_EQ(records[0].Word(0x1C), SMBIOS_HANDLE_NONE);
  EXPECT_EQ(records[0].Word(0x1E), SMBIOS_HANDLE_NONE);
}

TEST_F(ProcessorRecordTest, ProcessorHobsWhoseStringsRunPastTheHobAreNotAdded) {
  std::vector<uint8_t> good = sim::ProcessorInfoHobData(sim::BoardProcessor());
  std::vector<uint8_t> unterminated = good;
  unterminated.pop_back();  // the version string loses its NUL at the HOB's end
  // 34 bytes is the fixed part alone. Zero padding to 40 leaves six NULs where the strings would
  // be, so the HOB is accepted.
  std::vector<uint8_t> fixedOnly(good.begin(), good.begin() + 34);
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 30);  // 32 with its padding
  platform().AddRawHob(RawGuidHob(PROCESSOR_INFO_HOB_GUID, unterminated));
  platform().AddRawHob(RawGuidHob(PROCESSOR_INFO_HOB_GUID, fixedOnly, 0));  // padding of zeros: empty strings
  platform().AddRawHob(RawGuidHob(PROCESSOR_INFO_HOB_GUID, truncated));
  platform().AddRawHob(RawGuidHob(PROCESSOR_INFO_HOB_GUID, good));
  ASSERT_EQ(BuildProcessorRecords(), EFI_SUCCESS);
  auto records = OfType(SMBIOS_TYPE_PROCESSOR_INFORMATION);
  // The second and fourth HOBs are the ones added, so the refused ones before each did not stop
  // the walk.
  ASSERT_EQ(records.size(), 2u);
  // The HOB that ends after its fixed part has no strings of its own.
  EXPECT_EQ(records[0]->bytes[0x07], 0);
  EXPECT_EQ(records[0]->bytes[0x10], 0);
  // Index 2 is the version, after the socket and the manufacturer.
  EXPECT_EQ(sim::SmbiosStrings(records[1]->bytes)[2], "12th Gen Intel(R) Core(TM) i7-12700");
}

// ---- Fault injection over every allocation of both builders.

TEST_F(SmbiosTest, EveryAllocationOfTheBuildersFailedOneAtATime) {
  // Every round starts from the same five HOBs, three caches and two processors, on a new platform
  // with an empty handle table.
  auto prepare = [&] {
    Install();
    for (const CacheInfo& c : sim::BoardCaches()) platform().AddGuidHob(CACHE_INFO_HOB_GUID, sim::CacheInfoHobData(c));
    ProcessorInfo p1 = sim::BoardProcessor();
    p1.socket = 1;
    platform().AddGuidHob(PROCESSOR_INFO_HOB_GUID, sim::ProcessorInfoHobData(sim::BoardProcessor()));
    platform().AddGuidHob(PROCESSOR_INFO_HOB_GUID, sim::ProcessorInfoHobData(p1));
  };
  prepare();
  // Taken after prepare() so that the allocations of the setup are not counted as the builders'.
  const uint64_t before = platform().Faults().AllocationCount();
  ASSERT_EQ(BuildCacheRecords(), EFI_SUCCESS);
  ASSERT_EQ(BuildProcessorRecords(), EFI_SUCCESS);
  const uint64_t made = platform().Faults().AllocationCount() - before;
  ASSERT_EQ(made, 5u);  // one buffer per record

  for (uint64_t n = 1; n <= made; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    prepare();
    // Armed after prepare() for the same reason: n counts from here, so 1 to 3 hit the cache
    // records and 4 and 5 the processor records.
    platform().Faults().FailAllocationFromNow(n);
    const EFI_STATUS cache = BuildCacheRecords();
    EXPECT_EQ(BuildProcessorRecords(), EFI_SUCCESS);
    // A cache record that cannot be allocated ends the cache build; a processor record is skipped.
    EXPECT_EQ(cache, n <= 3 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS);
    // With n = 2 the L1 record is in and L2 fails, leaving n - 1 = 1. Both processors are still
    // added then, with no handle for the missing levels.
    EXPECT_EQ(OfType(SMBIOS_TYPE_CACHE_INFORMATION).size(), n <= 3 ? n - 1 : 3u);
    EXPECT_EQ(OfType(SMBIOS_TYPE_PROCESSOR_INFORMATION).size(), n <= 3 ? 2u : 1u);
    EXPECT_TRUE(sim::NothingOutstanding(platform()));
  }
}

TEST_F(SmbiosTest, AddWithStringsEndsASetOfNoStringsWithTwoNuls) {
  const UINT8 formatted[6] = {0x90, 6, 0, 0, 0, 0};
  // A null pointer and an empty string both count as absent; writing either as a string would put
  // a stray NUL into the set.
  const CHAR8* none[3] = {nullptr, "", nullptr};
  EFI_SMBIOS_HANDLE handle = 0;
  ASSERT_EQ(SmbiosAddWithStrings(smbios().Protocol(), formatted, none, 3, &handle), EFI_SUCCESS);
  const auto* s = smbios().Find(handle);
  ASSERT_NE(s, nullptr);
  // Six formatted bytes and two NULs make 8. The handle goes low byte first into offsets 2 and 3
  // of the stored record, as the input array is const and holds zeros there.
  EXPECT_EQ(s->bytes, (std::vector<uint8_t>{0x90, 6, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), 0, 0, 0, 0}));
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

}  // namespace
}  // namespace smbiostest
