// Hardware error records: each field of a written record against the CPER layout, the system
// UUID walk, free indices and stale deletion, the walk's refusals and the reserve's one use.
#include "board/PhatTestSupport.h"

namespace phattest {
namespace {

const EFI_GUID kSmbios3 = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
const EFI_GUID kSmbios2 = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
const EFI_GUID kBootNotification = {0x3D61A466, 0xAB40, 0x409A, {0xA6, 0x98, 0xF3, 0x62, 0xD4, 0x64, 0xB3, 0x8F}};
const EFI_GUID kUuid = {0x4C4C4544, 0x0042, 0x3510, {0x80, 0x4A, 0xB4, 0xC0, 0x4F, 0x30, 0x31, 0x32}};
const Bytes kNicPath = PciPath({{0x1C, 4}, {0, 0}});

// SMBIOS structures: type, formatted length, then the string set.
Bytes Structure(uint8_t type, uint8_t length, const EFI_GUID* uuid, const char* strings = "\0") {
  Bytes s(length, 0);
  s[0] = type;
  s[1] = length;
  // The UUID fills bytes 8 to 23, so a structure under 24 bytes is built without it.
  if (uuid != nullptr && length >= 24) PutGuid(s, 8, *uuid);
  // An empty string set is still two NULs. The default argument supplies both: its explicit NUL
  // and the literal's own terminator.
  size_t n = 2;
  if (strings[0] != 0) n = std::strlen(strings) + 2;
  s.insert(s.end(), strings, strings + n);
  return s;
}

class HwErrRecTest : public PhatTest {
 protected:
  // Lays the structures in one page and points an entry point of the chosen version at it. Only
  // the anchor, the table length and the address are filled in; the other bytes, checksum
  // included, stay zero. It returns void because the ASSERT macros need that, so a failed one
  // leaves this helper but not the calling test.
  void PublishSmbios(const Bytes& structures, bool version3) {
    // The 2.x entry point holds a 32-bit address: the structures lie below 4 GiB.
    EFI_PHYSICAL_ADDRESS at = 0xFFFFFFFF;
    // `at` goes in as the highest address allowed and comes back as the address of the page.
    ASSERT_EQ(platform().BootServices()->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &at), EFI_SUCCESS);
    ASSERT_LE(structures.size(), 4096u);
    std::memset(reinterpret_cast<void*>(at), 0, 4096);
    if (!structures.empty()) std::memcpy(reinterpret_cast<void*>(at), structures.data(), structures.size());
    smbiosAt_ = at;
    entry_.assign(32, 0);
    if (version3) {
      std::memcpy(entry_.data(), "_SM3_", 5);
      Put32(entry_, 12, static_cast<uint32_t>(structures.size()));
      Put64(entry_, 16, smbiosAt_);
      platform().AddConfigurationTable(kSmbios3, entry_.data());
    } else {
      // This layout has a 16-bit table length at 22 and a 32-bit address at 24, hence the two
      // narrowing casts; the 3.0 one has 32 bits at 12 and 64 bits at 16.
      std::memcpy(entry_.data(), "_SM_", 4);
      Put16(entry_, 22, static_cast<uint16_t>(structures.size()));
      Put32(entry_, 24, static_cast<uint32_t>(smbiosAt_));
      platform().AddConfigurationTable(kSmbios2, entry_.data());
    }
  }
  void SetRecord(unsigned index, const Bytes& data) {
    platform().SetVariable(ErrorRecordNameOf(index), EFI_HARDWARE_ERROR_VARIABLE_GUID, 0x0F, data);
  }
  // The least that marks a record as this driver's: the signature and the creator GUID at bytes 64
  // to 79. Below 80 bytes the creator is left out, and the rest stays zero, so this is no complete
  // CPER record.
  Bytes OurRecord(const EFI_GUID& creator = PhatErrorRecordCreator, size_t size = 240) {
    Bytes r(size, 0);
    std::memcpy(r.data(), "CPER", 4);
    if (size >= 80) PutGuid(r, 64, creator);
    return r;
  }
  std::vector<unsigned> Indices() {
    std::vector<unsigned> out;
    for (const auto& [index, bytes] : ErrorRecords(platform())) out.push_back(index);
    return out;
  }

  uint64_t smbiosAt_ = 0;
  // A member, so that the entry point handed to AddConfigurationTable is still there after
  // PublishSmbios returns.
  Bytes entry_;
};

TEST_F(HwErrRecTest, ARecordFieldByField) {
  sim::PlatformOptions options;
  options.bootTime = {2024, 3, 5, 14, 7, 9, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  Renew(options);
  Start();
  // Type 0 comes first, so the walk has to step over a structure and its strings before it meets
  // the UUID in type 1.
  Bytes smbios = Structure(0, 0x18, nullptr, "BIOS\0");
  Bytes system = Structure(1, 0x1B, &kUuid, "Maker\0Board\0");
  smbios.insert(smbios.end(), system.begin(), system.end());
  Bytes end = Structure(127, 4, nullptr);
  smbios.insert(smbios.end(), end.begin(), end.end());
  PublishSmbios(smbios, true);
  SetRecord(0, OurRecord(G(0xF0E1)));  // another creator's record keeps index 0
  const EFI_GUID signature = G(0x4E1C);
  HealthProvider(DeviceHealthInfoType2, HealthBlock(0, signature, {1, 2, 3, 4}), kNicPath);
  // All that the record draws on has to be in place by now: the boot time, the SMBIOS table, the
  // occupied index and the health provider.
  BuildPhat();

  Phat phat = InstalledPhat(platform());
  ASSERT_EQ(phat.records.size(), 2u);
  const PhatRecord& health = phat.records[1];
  auto records = ErrorRecords(platform());
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(records[1].first, 1u);
  Cper c = DecodeCper(records[1].second);
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.revision, 0x0101);
  EXPECT_EQ(c.signatureEnd, 0xFFFFFFFFu);
  EXPECT_EQ(c.sectionCount, 1);
  EXPECT_EQ(c.severity, 3u);
  EXPECT_EQ(c.validation, 0x3u);  // platform ID and time stamp valid, partition ID not
  // 200 bytes are the 128-byte record header and one 72-byte section descriptor. The section ends
  // where the device data would begin, so the provider's bytes 1, 2, 3, 4 are not in the record.
  EXPECT_EQ(c.recordLength, 200 + health.dataOffset);
  // Second, minute, hour, a zero byte, day, month, year, century. Each byte shows its decimal
  // digits in hex: hour 14 is 0x14, not 0x0E.
  const uint8_t stamp[8] = {0x09, 0x07, 0x14, 0x00, 0x05, 0x03, 0x24, 0x20};  // BCD
  EXPECT_EQ(std::memcmp(c.stamp, stamp, 8), 0);
  EXPECT_TRUE(Same(c.platformId, kUuid));
  EXPECT_TRUE(Same(c.partitionId, EFI_GUID{}));
  EXPECT_TRUE(Same(c.creatorId, PhatErrorRecordCreator));
  EXPECT_TRUE(Same(c.notificationType, kBootNotification));
  // The record ID equals the index in the variable's name, here 1 because index 0 was taken.
  EXPECT_EQ(c.recordId, 1u);
  EXPECT_EQ(c.flags, 0u);
  EXPECT_EQ(c.persistence, Bytes(20, 0));
  EXPECT_EQ(c.sectionOffset, 200u);
  EXPECT_EQ(c.sectionLength, health.dataOffset);
  EXPECT_EQ(c.sectionRevision, 0x0100);
  EXPECT_EQ(c.sectionValidation, 0);
  EXPECT_EQ(c.sectionFlags, 1u);
  EXPECT_TRUE(Same(c.sectionType, signature));
  EXPECT_TRUE(Same(c.fruId, EFI_GUID{}));
  EXPECT_EQ(c.sectionSeverity, 3u);
  EXPECT_EQ(c.fruText, Bytes(20, 0));
  // The section: the record's header without its type, reserved 4 bytes wide, its device path.
  ASSERT_EQ(c.body.size(), health.dataOffset);
  // Dropping the 2-byte type moves the length from offset 2 to 0 and the revision from 4 to 2. The
  // reserved field grows from 2 bytes to 4, at 3 to 6, so the health byte is at 7 again and
  // everything from there on keeps its offset in the PHAT record.
  EXPECT_EQ(Get16(c.body, 0), health.length);
  EXPECT_EQ(c.body[2], 1);
  EXPECT_EQ(Get32(c.body, 3), 0u);
  EXPECT_EQ(c.body[7], 0);
  EXPECT_TRUE(Same(GetGuid(c.body, 8), signature));
  EXPECT_EQ(Get32(c.body, 24), health.dataOffset);
  EXPECT_EQ(Bytes(c.body.begin() + 28, c.body.end()), Bytes(health.raw.begin() + 28, health.raw.begin() + health.dataOffset));
}

TEST_F(HwErrRecTest, SystemUuid) {
  struct Case {
    const char* name;
    std::vector<Bytes> structures;
    bool version3;
    bool found;
  };
  // Three of the refused tables hold a good type 1 behind the structure at fault, so a walk that
  // skipped the fault instead of stopping would find the UUID and fail the case. The length limit
  // lies between 0x18 and 0x19, although 0x18 bytes already hold the whole UUID.
  const Case cases[] = {
      {"SMBIOS 3.0, type 1 of 0x1B bytes", {Structure(0, 0x18, nullptr, "A\0"), Structure(1, 0x1B, &kUuid)}, true, true},
      {"SMBIOS 2.x entry point", {Structure(1, 0x19, &kUuid, "A\0B\0")}, false, true},
      {"type 1 of 0x18 bytes is too short", {Structure(1, 0x18, &kUuid), Structure(1, 0x1B, &kUuid)}, true, false},
      {"a header shorter than 4 bytes ends the walk", {Structure(2, 3, nullptr), Structure(1, 0x1B, &kUuid)}, true, false},
      {"end of table before type 1", {Structure(127, 4, nullptr), Structure(1, 0x1B, &kUuid)}, true, false},
      {"a string set without its double NUL", {Structure(0, 0x18, nullptr), {'A', 'B'}}, true, false},
      {"type 1 running past the table", {Bytes{1, 0x1B, 0, 0}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes all;
    for (const Bytes& s : c.structures) all.insert(all.end(), s.begin(), s.end());
    if (std::string(c.name).find("double NUL") != std::string::npos) all.resize(0x18 + 2);
    PublishSmbios(all, c.version3);
    UINT8 t[200];
    // A missing UUID is no error: the template is built in each case, and only bit 0 of the
    // validation bits at 16 and the platform ID at 32 differ.
    ASSERT_EQ(BuildErrorRecordTemplate(t), EFI_SUCCESS);
    Bytes bytes(t, t + 200);
    EXPECT_EQ((Get32(bytes, 16) & 1) != 0, c.found);
    EXPECT_TRUE(Same(GetGuid(bytes, 32), c.found ? kUuid : EFI_GUID{}));
    EXPECT_TRUE(Same(GetGuid(bytes, 64), PhatErrorRecordCreator));
    // Both entry points are withdrawn, whichever was published, so that neither the next case nor
    // the check after the loop finds this one's table.
    platform().AddConfigurationTable(kSmbios3, nullptr);
    platform().AddConfigurationTable(kSmbios2, nullptr);
  }
  UINT8 t[200];
  ASSERT_EQ(BuildErrorRecordTemplate(t), EFI_SUCCESS);
  EXPECT_EQ(Get32(Bytes(t, t + 200), 16), 0x2u) << "no SMBIOS: the platform ID is not valid";
}

TEST_F(HwErrRecTest, FreeIndicesFillGapsFirst) {
  struct Case {
    std::vector<unsigned> present;
    UINT16 next;
  };
  for (const Case& c : {Case{{}, 0}, Case{{0, 2}, 1}, Case{{0, 1, 2}, 3}, Case{{1}, 0}}) {
    Renew();
    Start();
    for (unsigned i : c.present) SetRecord(i, OurRecord());
    // 0xFFFF is none of the expected answers, so a call that succeeds without storing an index is
    // caught.
    UINT16 index = 0xFFFF;
    EXPECT_EQ(FindFreeErrorRecordIndex(&index), EFI_SUCCESS);
    EXPECT_EQ(index, c.next);
  }
  // Without the service the search must report an error, not take the lack of an answer for a free
  // index.
  gFrame.RuntimeServices->GetVariable = nullptr;
  UINT16 index = 0;
  EXPECT_EQ(FindFreeErrorRecordIndex(&index), EFI_DEVICE_ERROR);
  Renew();
}

TEST_F(HwErrRecTest, StaleDeletionTakesOnlyThisDriversRecordsAndStopsAtAGap) {
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, Bytes>> records;
    std::vector<unsigned> left;
  };
  // Creator and size are right and only the signature differs, so it is the signature check that
  // keeps this record.
  Bytes notCper = OurRecord();
  std::memcpy(notCper.data(), "XXXX", 4);
  // Only a missing index ends the walk. With 0 and 2 present, 0 is deleted, 1 is missing and 2 is
  // never reached; a record that is kept is stepped over, so index 1 behind it still goes. At 79
  // bytes the creator field, which ends at 80, is one byte short.
  const Case cases[] = {
      {"a gap ends the walk", {{0, OurRecord()}, {2, OurRecord()}}, {2}},
      {"another creator's record stays", {{0, OurRecord(G(7))}, {1, OurRecord()}, {2, OurRecord(G(7))}}, {0, 2}},
      {"too short to hold a creator", {{0, OurRecord(PhatErrorRecordCreator, 79)}, {1, OurRecord()}}, {0}},
      {"not a CPER record", {{0, notCper}, {1, OurRecord()}}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    Start();
    for (const auto& [index, bytes] : c.records) SetRecord(index, bytes);
    EXPECT_EQ(DeleteStaleHealthErrorRecords(), EFI_SUCCESS);
    EXPECT_EQ(Indices(), c.left);
  }
  platform().Faults().FailService("SetVariable", EFI_WRITE_PROTECTED);
  // The last case left a record at index 0 that the deletion would keep. This one it must try to
  // delete, which brings it to the failing SetVariable.
  SetRecord(0, OurRecord());
  EXPECT_EQ(DeleteStaleHealthErrorRecords(), EFI_WRITE_PROTECTED);
}

TEST_F(HwErrRecTest, EveryAllocationOfTheStaleDeletionFailedInTurn) {
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Renew();
    Start();
    for (unsigned i = 0; i < 3; ++i) SetRecord(i, OurRecord());
    const size_t pools = platform().OutstandingPools();
    // Armed after the records are planted, so that n counts from the start of the deletion.
    platform().Faults().FailAllocationFromNow(n);
    EXPECT_EQ(DeleteStaleHealthErrorRecords(), EFI_OUT_OF_RESOURCES);
    // The records before the failure are gone, the rest untouched.
    std::vector<unsigned> left;
    // Each record costs one allocation, so failing the n-th leaves n - 1 records deleted: for n =
    // 2, index 0 is gone and 1 and 2 remain.
    for (unsigned i = static_cast<unsigned>(n - 1); i < 3; ++i) left.push_back(i);
    EXPECT_EQ(Indices(), left);
    EXPECT_EQ(platform().OutstandingPools(), pools);
  }
}

TEST_F(HwErrRecTest, TheReservePointerIsConvertedAtTheVirtualAddressChange) {
  Bytes table = Table({HealthRecord(BoardBootHealthInfoType, 1, u"VenHw(1)", Bytes(BOARD_HEALTH_DATA_MIN, 1))});
  ASSERT_EQ(WriteHealthErrorRecords(table.data()), EFI_SUCCESS);
  auto* reserve = gPhat.HealthErrorRecordReserve;
  ASSERT_NE(reserve, nullptr);
  // Boot services memory is given up at ExitBootServices; runtime data stays and is mapped again,
  // so the reserve can be used after it.
  EXPECT_EQ(platform().PoolType(reserve), EfiRuntimeServicesData);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gFrame.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConvertErrorRecordPointer, nullptr,
                                               &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, &event),
            EFI_SUCCESS);
  // The order is that of a real boot: the virtual address map may be set only after boot services
  // have ended.
  ASSERT_EQ(platform().ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(platform().VirtualAddressChange(0x10000000), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(gPhat.HealthErrorRecordReserve), reinterpret_cast<uint64_t>(reserve) + 0x10000000);
  // The converted value no longer points at the pool buffer, so it is cleared before later code
  // can follow or free it.
  gPhat.HealthErrorRecordReserve = nullptr;
}

TEST_F(HwErrRecTest, WalkRefusals) {
  const Bytes nic = HealthRecord(G(1), 0, u"PciRoot(0x0)", {5});
  // The length field at offset 2 says 5, which matches the bytes present but is less than the
  // 28-byte fixed part of a health record.
  Bytes five = Bytes{1, 0, 5, 0, 1};
  Bytes longer = nic;
  // The record claims one byte more than it has, so it ends one byte past the table.
  Put16(longer, 2, static_cast<uint16_t>(nic.size() + 1));
  struct Case {
    const char* name;
    Bytes table;
    EFI_STATUS status;
    size_t written;
  };
  // The limit of 41 is the 36-byte table header and 5 more bytes: 36 + 4 is refused, while 36 + 5
  // passes with nothing written.
  const Case cases[] = {
      {"shorter than 41 bytes", Table({}, 4), EFI_INVALID_PARAMETER, 0},
      {"exactly 41 bytes", Table({}, 5), EFI_SUCCESS, 0},
      {"a record of length 5", Table({five}, 8), EFI_INVALID_PARAMETER, 0},
      {"a record running past the table", Table({longer}), EFI_INVALID_PARAMETER, 0},
      {"an unhealthy device", Table({nic}), EFI_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    Start();
    Bytes table = c.table;
    const size_t pools = platform().OutstandingPools();
    EXPECT_EQ(WriteHealthErrorRecords(table.data()), c.status);
    EXPECT_EQ(ErrorRecords(platform()).size(), c.written);
    EXPECT_FALSE(gPhat.FirstPass) << "the first pass is over however the call ends";
    EXPECT_EQ(platform().OutstandingPools(), pools);
    EXPECT_TRUE(sim::NoMistakes(platform()));
  }
  EXPECT_EQ(WriteHealthErrorRecords(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HwErrRecTest, TheBoardRecordIsWrittenOnceFromTheReserve) {
  Bytes boardData(BOARD_HEALTH_DATA_MIN, 0x33);
  Bytes healthy = Table({HealthRecord(BoardBootHealthInfoType, 1, u"PciRoot(0x0)/Pci(0x1F,0x0)", boardData)});
  Bytes unhealthy = healthy;
  // The health byte is at offset 7 of the first record, which follows the 36-byte table header.
  unhealthy[36 + 7] = 0;

  // A table without a board record takes no reserve.
  Bytes none = Table({HealthRecord(G(1), 1, u"PciRoot(0x0)", {})});
  ASSERT_EQ(WriteHealthErrorRecords(none.data()), EFI_SUCCESS);
  EXPECT_EQ(gPhat.HealthErrorRecordReserve, nullptr);

  // After the reset the next call counts as the first pass again, the one that takes the reserve.
  PhatStateReset();
  ASSERT_EQ(WriteHealthErrorRecords(healthy.data()), EFI_SUCCESS);
  ASSERT_NE(gPhat.HealthErrorRecordReserve, nullptr);
  EXPECT_EQ(gPhat.ReserveSize, 200 + Get32(healthy, 36 + 24));

  // Never in the first pass, even when unhealthy.
  PhatStateReset();
  ASSERT_EQ(WriteHealthErrorRecords(unhealthy.data()), EFI_SUCCESS);
  EXPECT_TRUE(ErrorRecords(platform()).empty());

  SetRecord(0, OurRecord(G(9)));
  // Counted while the reserve is still held, so freeing it shows below as one pool fewer.
  const size_t pools = platform().OutstandingPools();
  // No reset before this call: the first pass is over, and the same unhealthy table now gets its
  // board record written.
  ASSERT_EQ(WriteHealthErrorRecords(unhealthy.data()), EFI_SUCCESS);
  auto records = ErrorRecords(platform());
  ASSERT_EQ(records.size(), 2u);
  Cper c = DecodeCper(records[1].second);
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.recordId, records[1].first);
  EXPECT_TRUE(Same(c.sectionType, BoardBootHealthInfoType));
  EXPECT_EQ(gPhat.HealthErrorRecordReserve, nullptr);
  EXPECT_EQ(platform().OutstandingPools(), pools - 1) << "used outside exit boot services, the reserve is freed";
  // The reserve is spent and is not taken again after the first pass, so a second board record
  // cannot be written.
  EXPECT_EQ(WriteHealthErrorRecords(unhealthy.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform().OutstandingPools(), pools - 1);
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

TEST_F(HwErrRecTest, ARecordTooLargeForTheStoreIsRefusedBeforeAnyAllocation) {
  sim::PlatformOptions options;
  // Room for the 200 bytes and the 28-byte fixed part but not for a device path, so even a record
  // without data is too large.
  options.variableLimits.maxHwErrVariableSize = 200 + 28;
  Renew(options);
  Start();
  Bytes table = Table({HealthRecord(G(1), 0, u"PciRoot(0x0)", {})});
  const uint64_t allocations = platform().Faults().AllocationCount();
  EXPECT_EQ(WriteHealthErrorRecords(table.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform().Faults().AllocationCount(), allocations);
}

TEST_F(HwErrRecTest, EveryAllocationOfTheFirstPassFailedInTurn) {
  // The board record stands between two devices, so the reserve is the second of the three
  // allocations and has a device buffer on either side.
  Bytes table = Table({HealthRecord(G(1), 0, u"PciRoot(0x0)", {1}),
                       HealthRecord(BoardBootHealthInfoType, 0, u"VenHw(1)", Bytes(BOARD_HEALTH_DATA_MIN, 1)),
                       HealthRecord(G(2), 0, u"PciRoot(0x1)", {})});
  // A run without faults counts the allocations first, so the loop below is known to fail each of
  // them once.
  const uint64_t before = platform().Faults().AllocationCount();
  ASSERT_EQ(WriteHealthErrorRecords(table.data()), EFI_SUCCESS);
  const uint64_t made = platform().Faults().AllocationCount() - before;
  ASSERT_EQ(made, 3u) << "a buffer per device, the reserve";
  for (uint64_t n = 1; n <= made; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Renew();
    Start();
    const size_t pools = platform().OutstandingPools();
    platform().Faults().FailAllocationFromNow(n);
    EXPECT_EQ(WriteHealthErrorRecords(table.data()), EFI_OUT_OF_RESOURCES);
    // The records before the failure stay, each whole; nothing leaks.
    auto records = ErrorRecords(platform());
    // n = 1 fails the first device's buffer and nothing is written. n = 2 fails the reserve and n
    // = 3 the last device's buffer, both after the first record was stored. The unhealthy board
    // record adds none, as this is the first pass.
    EXPECT_EQ(records.size(), n == 1 ? 0u : 1u);
    for (const auto& [index, bytes] : records) EXPECT_EQ(DecodeCper(bytes).error, "");
    EXPECT_EQ(gPhat.HealthErrorRecordReserve != nullptr, n == 3);
    // Only for n = 3 was the reserve taken before the failure; it stays held for later use and
    // accounts for the one extra pool.
    EXPECT_EQ(platform().OutstandingPools(), pools + (n == 3 ? 1 : 0));
    EXPECT_TRUE(sim::NoMistakes(platform()));
  }
}

}  // namespace
}  // namespace phattest
