// The platform health table as the ACPI layout reads it: what each source contributes, the
// limits of the version record and of health blocks, the builds at Ready to Boot and on refresh,
// and every allocation of a build failed in turn.
#include "board/PhatTestSupport.h"

namespace phattest {
namespace {

// PciPath appends one PCI node per pair between the root node and the end node. The NIC and NVMe
// paths have two PCI nodes, so a path text cut after the first node would differ from the expected
// one.
const Bytes kNicPath = PciPath({{0x1C, 4}, {0, 0}});
const Bytes kBoardPath = PciPath({{0x1F, 0}});
const Bytes kNvmePath = PciPath({{0x06, 0}, {0, 0}});
// G puts the number in the first GUID field and keeps the rest fixed, so these GUIDs differ only
// in their first four bytes.
const EFI_GUID kNicSignature = G(0x4E1C);
const EFI_GUID kNvmeSignature = G(0x4E7E);
const EFI_GUID kBiosImage = G(0xB105);

class PhatTableTest : public PhatTest {};

TEST_F(PhatTableTest, VersionElementsThenOneHealthRecordPerProviderInTypeOrder) {
  AddVersionHob(VersionHob(Elements(1, 2)));
  Provider({}).SetBlock(FirmwareVersionInfoType, VersionBlock(1, Elements(10, 1)));
  // The health providers are registered as type 3, board, type 2, while the checks expect board,
  // type 2, type 3. Registration order therefore cannot produce the expected table by accident.
  HealthProvider(DeviceHealthInfoType3, HealthBlock(1, kNvmeSignature, {1, 2, 3}), kNvmePath);
  HealthProvider(BoardBootHealthInfoType, BoardBlock(1), kBoardPath);
  HealthProvider(DeviceHealthInfoType2, HealthBlock(0, kNicSignature, {9}), kNicPath);
  Fmp({{kBiosImage, u"BIOS"}});
  ReadyToBoot();

  Phat phat = InstalledPhat(platform());
  ASSERT_TRUE(phat.found);
  ASSERT_EQ(phat.error, "");
  EXPECT_EQ(phat.bytes[8], 0);  // revision
  EXPECT_EQ(std::memcmp(&phat.bytes[28], "MSFT", 4), 0);
  EXPECT_EQ(Get32(phat.bytes, 32), 0x0100000Du);
  // One version record plus three health records. This is an ASSERT because the checks below index
  // records 0 to 3.
  ASSERT_EQ(phat.records.size(), 4u);

  const PhatRecord& version = phat.records[0];
  EXPECT_EQ(version.type, 0);
  EXPECT_EQ(version.revision, 1);
  EXPECT_EQ(version.count, 3u);
  // The HOB's two elements come first and the provider's single element follows, which makes the
  // count of 3.
  Bytes expected = Elements(1, 2), provider = Elements(10, 1);
  expected.insert(expected.end(), provider.begin(), provider.end());
  EXPECT_EQ(version.elements, expected);

  // Board record first: its placeholder (the last 32 data bytes) became the update list.
  const PhatRecord& board = phat.records[1];
  EXPECT_TRUE(Same(board.signature, BoardBootHealthInfoType));
  EXPECT_EQ(board.devicePath, PciText({{0x1F, 0}}));
  EXPECT_EQ(board.amHealthy, 1);
  Bytes boardData = BoardBlock(1);
  // The block's own 28-byte header is not part of the record data, so the comparison starts after
  // it and takes only the boot-time fields. The 32 bytes that follow are built by hand below: one
  // list entry of 16 time bytes and a 16-byte image type GUID.
  Bytes wantData(boardData.begin() + 28, boardData.begin() + 28 + BOOT_HEALTH_FIELDS_SIZE);
  wantData.resize(wantData.size() + 16, 0);  // never updated: a zero time
  Bytes type = Guid(kBiosImage);
  wantData.insert(wantData.end(), type.begin(), type.end());
  EXPECT_EQ(board.data, wantData);

  const PhatRecord& nic = phat.records[2];
  EXPECT_EQ(nic.type, 1);
  EXPECT_EQ(nic.revision, 1);
  EXPECT_TRUE(Same(nic.signature, kNicSignature));
  EXPECT_EQ(nic.amHealthy, 0);
  // The whole path, not only its first node.
  EXPECT_EQ(nic.devicePath, PciText({{0x1C, 4}, {0, 0}}));
  // The offset counts from the start of the record: 28 header bytes, then the UTF-16 path with its
  // NUL. This path has 39 characters, so the data starts at 28 + 40 * 2 = 108.
  EXPECT_EQ(nic.dataOffset, 28 + (nic.devicePath.size() + 1) * 2);
  EXPECT_EQ(nic.data, Bytes{9});
  EXPECT_EQ(phat.records[3].data, (Bytes{1, 2, 3}));

  // The unhealthy device got its error record; the board's waits for exit boot services.
  EXPECT_EQ(ErrorRecords(platform()).size(), 1u);
  // The reserve exists here because a board record was built; a build without any provider leaves
  // it null.
  EXPECT_NE(gPhat.HealthErrorRecordReserve, nullptr);
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

// The version record is written even when it has nothing to list: 12 bytes of header with a count
// of zero, and no health record after it.
TEST_F(PhatTableTest, NoSourcesGiveAnEmptyVersionRecord) {
  ReadyToBoot();
  Phat phat = InstalledPhat(platform());
  ASSERT_EQ(phat.error, "");
  ASSERT_EQ(phat.records.size(), 1u);
  EXPECT_EQ(phat.records[0].length, 12);
  EXPECT_EQ(phat.records[0].count, 0u);
  EXPECT_EQ(gPhat.HealthErrorRecordReserve, nullptr);
}

// The version record's length is 16 bits: its elements fit in 65,523 bytes (2340 whole ones).
TEST_F(PhatTableTest, VersionRecordLimits) {
  struct Case {
    const char* name;
    std::vector<uint32_t> hobs;  // elements per HOB (at most 2338 fit one HOB)
    int providerCount;           // elements the provider claims (-1: no provider)
    uint32_t providerHeld;       // elements its block holds
    uint32_t wantCount;
  };
  // With 12 header bytes, 2340 elements make 65,532 bytes, and 2341 would need 65,560. The two
  // overflows end differently: HOB elements past the limit empty the whole record, while a
  // provider that does not fit loses only its own block and the HOB elements stay.
  const Case cases[] = {
      {"2340 elements fill the record", {2000, 340}, -1, 0, 2340},
      {"2341 leave it without elements", {2000, 341}, -1, 0, 0},
      {"a provider that would pass the limit is dropped", {2000, 340}, 1, 1, 2340},
      {"a provider that fits is appended", {2000, 339}, 1, 1, 2340},
      {"a count past the block is cut to what it holds", {}, 5, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    providers_.clear();
    Start();
    // Numbering runs on across the HOBs, so with {2000, 340} the second HOB starts at element 2000
    // and no element repeats.
    uint32_t n = 0;
    for (uint32_t count : c.hobs) {
      AddVersionHob(VersionHob(Elements(n, count)));
      n += count;
    }
    if (c.providerCount >= 0)
      Provider({}).SetBlock(FirmwareVersionInfoType,
                            VersionBlock(static_cast<uint16_t>(c.providerCount), Elements(9000, c.providerHeld)));
    ReadyToBoot();
    Phat phat = InstalledPhat(platform());
    ASSERT_EQ(phat.error, "");
    ASSERT_FALSE(phat.records.empty());
    EXPECT_EQ(phat.records[0].count, c.wantCount);
    // The length must follow the count that was written, not the one that was asked for: an
    // emptied record is 12 bytes long, and one with 2 elements is 68.
    EXPECT_EQ(phat.records[0].length, 12 + 28 * c.wantCount);
    providers_.clear();
  }
}

TEST_F(PhatTableTest, HobElementsAreWholeAndBoundedByTheHob) {
  Bytes elements = Elements(1, 2);
  // L is 27 + 56 - 5 = 78, which leaves 51 bytes after the 27-byte header: 28 for element 1 and 23
  // of element 2. Only the whole element counts.
  AddVersionHob(VersionHob(elements, -5));  // L covers 1 element and 23 bytes of the next
  // L claims 27 + 28 + 1400 = 1455 bytes, but the HOB holds one element, so the HOB's own size has
  // to bound the read.
  AddVersionHob(VersionHob(Elements(3, 1), 28 * 50));  // L points far past the HOB
  ReadyToBoot();
  Phat phat = InstalledPhat(platform());
  ASSERT_EQ(phat.error, "");
  EXPECT_EQ(phat.records[0].count, 2u);
  // Element 2 is absent because its last 5 bytes lie beyond the first HOB's L, although the HOB
  // does hold them.
  Bytes want = Elements(1, 1), second = Elements(3, 1);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(phat.records[0].elements, want);
}

TEST_F(PhatTableTest, HealthBlockSizes) {
  struct Case {
    const char* name;
    EFI_GUID type;
    Bytes block;
    bool recorded;
    bool hasData;
  };
  // Dropping one byte still leaves the flag and the whole signature (bytes 4 to 19) in place, so
  // it is the size alone that rules the block out.
  Bytes short27 = HealthBlock(1, kNicSignature, {});
  short27.pop_back();
  // The record is 28 header bytes, the path text and the block's data: sized to end exactly at
  // the 16-bit length limit, and one byte past it.
  const size_t textBytes = (PciText({{0x1C, 4}, {0, 0}}).size() + 1) * 2;
  // The path text takes 80 bytes, so the data is 65,535 - 28 - 80 = 65,427 bytes. One more makes
  // the record 65,536 bytes, which a 16-bit length would store as 0.
  const Bytes fullest = HealthBlock(0, kNicSignature, Bytes(0xFFFF - 28 - textBytes, 0x5D));
  Bytes tooLong = fullest;
  tooLong.push_back(0x5D);
  const Case cases[] = {
      {"27 bytes are too short", DeviceHealthInfoType2, short27, false, false},
      {"28 bytes give a record without data (offset 0)", DeviceHealthInfoType2, HealthBlock(1, kNicSignature, {}), true,
       false},
      {"a board block without room for the boot-time fields", BoardBootHealthInfoType,
       BoardBlock(1, BOARD_HEALTH_DATA_MIN - 1), false, false},
      {"a board block with exactly the room", BoardBootHealthInfoType, BoardBlock(1, BOARD_HEALTH_DATA_MIN), true, true},
      {"a record of exactly 65,535 bytes", DeviceHealthInfoType2, fullest, true, true},
      {"a record one byte longer is left out, not wrapped", DeviceHealthInfoType2, tooLong, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    providers_.clear();
    Start();
    HealthProvider(c.type, c.block, kNicPath);
    ReadyToBoot();
    Phat phat = InstalledPhat(platform());
    ASSERT_EQ(phat.error, "");
    // The version record is present in each case, so a rejected block leaves one record and an
    // accepted one gives two.
    ASSERT_EQ(phat.records.size(), c.recorded ? 2u : 1u);
    if (!c.recorded) continue;
    const PhatRecord& r = phat.records[1];
    // Without data the offset is zero; it does not point at the end of the record.
    EXPECT_EQ(r.dataOffset, c.hasData ? 28 + (r.devicePath.size() + 1) * 2 : 0u);
    // The record's 28-byte header replaces the block's 28-byte header, so only the data size
    // carries over. This holds for the board block too: no firmware management instance exists
    // here, so its placeholder is kept.
    EXPECT_EQ(r.length, 28 + (r.devicePath.size() + 1) * 2 + (c.block.size() - 28));
    providers_.clear();
  }
}

// One provider handle that fails is passed over; the other records of its type stay.
TEST_F(PhatTableTest, AFailingProviderIsSkippedAlone) {
  // The first four providers each fail at a different step: the device path, the information call,
  // the supported types call, and a successful call that returns a null block. Signature and data
  // byte carry the same number, which shows which providers survived.
  HealthProvider(DeviceHealthInfoType2, HealthBlock(1, G(1), {1}), {});  // no device path
  HealthProvider(DeviceHealthInfoType2, HealthBlock(1, G(2), {2}), kNicPath).informationStatus = EFI_DEVICE_ERROR;
  HealthProvider(DeviceHealthInfoType2, HealthBlock(1, G(3), {3}), kNicPath).typesStatus = EFI_DEVICE_ERROR;
  HealthProvider(DeviceHealthInfoType2, HealthBlock(1, G(4), {4}), kNicPath).nullBlock = true;
  HealthProvider(DeviceHealthInfoType2, HealthBlock(1, G(5), {5}), kNvmePath);
  // A good provider of a later type shows that the failures stop neither the rest of their own
  // type nor the types after it.
  HealthProvider(DeviceHealthInfoType4, HealthBlock(1, G(6), {6}), kNicPath);
  ReadyToBoot();
  Phat phat = InstalledPhat(platform());
  ASSERT_EQ(phat.error, "");
  ASSERT_EQ(phat.records.size(), 3u);
  EXPECT_TRUE(Same(phat.records[1].signature, G(5)));
  EXPECT_TRUE(Same(phat.records[2].signature, G(6)));
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

// The count and the fill read the providers twice; blocks that grow in between are not copied
// past what was counted.
TEST_F(PhatTableTest, SourcesThatGrowBetweenCountAndFill) {
  auto& version = Provider({});
  version.SetBlock(FirmwareVersionInfoType, VersionBlock(1, Elements(10, 1)));
  version.beforeInformation = [](sim::AdapterInformationProvider& p) {
    // The hook swaps the block at the second information call, which is the fill. The count made
    // room for one element of 28 bytes, and the fill is then offered three, 84 bytes.
    if (p.InformationCalls() == 2) p.SetBlock(FirmwareVersionInfoType, VersionBlock(3, Elements(20, 3)));
  };
  auto& device = HealthProvider(DeviceHealthInfoType2, HealthBlock(1, kNicSignature, {1}), kNicPath);
  device.beforeInformation = [](sim::AdapterInformationProvider& p) {
    // The data grows from 1 byte to 500, so the record would need 499 bytes more than were counted
    // for it.
    if (p.InformationCalls() == 2) p.SetBlock(DeviceHealthInfoType2, HealthBlock(1, kNicSignature, Bytes(500, 2)));
  };
  HealthProvider(DeviceHealthInfoType3, HealthBlock(1, kNvmeSignature, {3}), kNvmePath);
  BuildPhat();
  Phat phat = InstalledPhat(platform());
  // An empty error also shows that the dropped record leaves no gap: DecodePhat walks to the
  // table's end and would report zero bytes there as a bad record.
  ASSERT_EQ(phat.error, "");
  EXPECT_EQ(phat.records[0].count, 1u);
  EXPECT_EQ(phat.records[0].elements, Bytes(28, 0)) << "the grown block is dropped; its space stays zero";
  ASSERT_EQ(phat.records.size(), 2u) << "the grown record does not fit and is left out";
  // The type 3 record is still written, directly after the version record, although the record
  // before it was left out.
  EXPECT_TRUE(Same(phat.records[1].signature, kNvmeSignature));
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

TEST_F(PhatTableTest, OnlyTheFirstBoardRecordGetsTheUpdateList) {
  HealthProvider(BoardBootHealthInfoType, BoardBlock(1), kBoardPath);
  HealthProvider(BoardBootHealthInfoType, BoardBlock(1), kNicPath);
  // Two instances with one image each give two list entries, hence the 2 * 32 bytes expected
  // below.
  Fmp({{kBiosImage, u"BIOS"}});
  Fmp({{G(0xEC), u"EC"}});
  ReadyToBoot();
  Phat phat = InstalledPhat(platform());
  ASSERT_EQ(phat.error, "");
  ASSERT_EQ(phat.records.size(), 3u);
  EXPECT_EQ(phat.records[1].data.size(), BOOT_HEALTH_FIELDS_SIZE + 2 * 32);
  // Entry 1 starts 32 bytes into the list and its GUID follows a 16-byte time, so it sits at 32 +
  // 16 = 48.
  EXPECT_TRUE(Same(GetGuid(phat.records[1].data, BOOT_HEALTH_FIELDS_SIZE + 48), G(0xEC)));
  // The second keeps its provider's data, placeholder included.
  Bytes block = BoardBlock(1);
  EXPECT_EQ(phat.records[2].data, Bytes(block.begin() + 28, block.end()));
}

TEST_F(PhatTableTest, WithoutAnUpdateListTheBoardRecordKeepsItsPlaceholder) {
  HealthProvider(BoardBootHealthInfoType, BoardBlock(1), kBoardPath);
  ReadyToBoot();  // no firmware management instance
  Phat phat = InstalledPhat(platform());
  ASSERT_EQ(phat.records.size(), 2u);
  Bytes block = BoardBlock(1);
  // The comparison covers everything after the block header, so the boot-time fields and the
  // placeholder must both come through unchanged.
  EXPECT_EQ(phat.records[1].data, Bytes(block.begin() + 28, block.end()));
}

TEST_F(PhatTableTest, BuiltOnceAtReadyToBootAndAgainOnEveryRefresh) {
  HealthProvider(DeviceHealthInfoType2, HealthBlock(1, kNicSignature, {1}), kNicPath);
  ReadyToBoot();
  const UINTN firstKey = gPhat.TableKey;
  // This signals the same group again, so the handler armed by ReadyToBoot must recognise that the
  // table is already built.
  platform().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(PhatCount(), 1);
  EXPECT_EQ(gPhat.TableKey, firstKey) << "a second Ready to Boot builds nothing";
  for (int refresh = 1; refresh <= 3; ++refresh) {
    // Fresh provider data each time.
    providers_.back()->SetBlock(DeviceHealthInfoType2, HealthBlock(1, kNicSignature, Bytes(refresh + 1, 7)));
    platform().SignalEventGroup(PhatRefreshEventGroup);
    EXPECT_EQ(PhatCount(), 1) << "the previous table is uninstalled first";
    // The key rises by one with each install, which proves that a refresh makes exactly one new
    // table.
    EXPECT_EQ(gPhat.TableKey, firstKey + refresh);
    Phat phat = InstalledPhat(platform());
    ASSERT_EQ(phat.records.size(), 2u);
    EXPECT_EQ(phat.records[1].data, Bytes(refresh + 1, 7));
  }
  EXPECT_TRUE(sim::NoMistakes(platform()));
}

// A rebuild deletes this driver's records first; the devices still unhealthy get theirs again.
TEST_F(PhatTableTest, ARefreshWritesTheUnhealthyDevicesRecordsAgain) {
  HealthProvider(DeviceHealthInfoType2, HealthBlock(0, kNicSignature, {1}), kNicPath);
  auto& nvme = HealthProvider(DeviceHealthInfoType3, HealthBlock(0, kNvmeSignature, {2}), kNvmePath);
  ReadyToBoot();
  ASSERT_EQ(ErrorRecords(platform()).size(), 2u);
  // Only the healthy flag changes from 0 to 1; signature and data stay, so the flag alone decides
  // whether a record is written.
  nvme.SetBlock(DeviceHealthInfoType3, HealthBlock(1, kNvmeSignature, {2}));  // recovered
  platform().SignalEventGroup(PhatRefreshEventGroup);
  auto records = ErrorRecords(platform());
  ASSERT_EQ(records.size(), 1u);
  // Numbering starts again at index 0, because both earlier records were deleted before the
  // rebuild wrote the one that remains.
  EXPECT_EQ(records[0].first, 0u);
  EXPECT_TRUE(Same(DecodeCper(records[0].second).sectionType, kNicSignature));
}

// Stands in for the protocol's uninstall function and fails without touching the installed table.
EFI_STATUS EFIAPI RefuseUninstall(EFI_ACPI_TABLE_PROTOCOL*, UINTN) { return EFI_DEVICE_ERROR; }

TEST_F(PhatTableTest, AnUninstallFailureKeepsTheOldTableAnInstallFailureLeavesNone) {
  HealthProvider(DeviceHealthInfoType2, HealthBlock(1, kNicSignature, {1}), kNicPath);
  ReadyToBoot();
  const Bytes before = InstalledPhat(platform()).bytes;
  auto uninstall = gPhat.AcpiTable->UninstallAcpiTable;
  gPhat.AcpiTable->UninstallAcpiTable = RefuseUninstall;
  // Twelve zero bytes would not decode as a record, but neither install below succeeds, so they
  // are never published.
  const Bytes body(12, 0);
  EXPECT_EQ(InstallPhat(body.data(), 12), EFI_DEVICE_ERROR);
  // The real function has to be back before the second InstallPhat, which must get past the
  // uninstall to reach the failing allocation.
  gPhat.AcpiTable->UninstallAcpiTable = uninstall;
  EXPECT_TRUE(gPhat.TableInstalled);
  EXPECT_EQ(PhatCount(), 1);
  EXPECT_EQ(InstalledPhat(platform()).bytes, before);

  platform().Faults().FailAllocationsOfSize(36 + 12);  // the new table's buffers
  EXPECT_EQ(InstallPhat(body.data(), 12), EFI_OUT_OF_RESOURCES);
  // The old table is uninstalled before the new one is allocated, so this failure leaves no table,
  // and the state must say so.
  EXPECT_FALSE(gPhat.TableInstalled);
  EXPECT_EQ(PhatCount(), 0);
}

TEST_F(PhatTableTest, WithoutTheTableProtocolNothingIsInstalledButStaleRecordsGo) {
  // Renew without Start leaves the ACPI table driver out, so the table protocol is not there to be
  // found. The frame and the health state still have to be set up by hand.
  Renew();
  FrameInit(platform().SystemTable());
  PhatStateReset();
  Bytes stale(240, 0);
  std::memcpy(stale.data(), "CPER", 4);
  // Offset 64 of a CPER header is the creator ID. It marks the record as this driver's own, which
  // is what makes it eligible for deletion.
  PutGuid(stale, 64, PhatErrorRecordCreator);
  // The attributes 0x0F combine non-volatile, boot service, runtime and hardware error record
  // access.
  platform().SetVariable(u"HwErrRec0000", EFI_HARDWARE_ERROR_VARIABLE_GUID, 0x0F, stale);
  HealthProvider(DeviceHealthInfoType2, HealthBlock(0, kNicSignature, {1}), kNicPath);
  BuildPhat();
  // Empty means two things here: the stale record was deleted, and the unhealthy device got no new
  // one without a table.
  EXPECT_TRUE(ErrorRecords(platform()).empty());
  EXPECT_FALSE(gPhat.TableInstalled);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

// Every allocation of a build fails in turn: the build never leaks, never leaves a half-written
// variable, and any table it installs decodes cleanly.
TEST_F(PhatTableTest, EveryAllocationOfABuildFailedInTurn) {
  // The same sources are set up on a renewed platform for each round, so allocation n of a round
  // matches allocation n of the counted run.
  auto setUp = [&] {
    Renew();
    providers_.clear();
    fmps_.clear();
    Start();
    AddVersionHob(VersionHob(Elements(1, 2)));
    Provider({}).SetBlock(FirmwareVersionInfoType, VersionBlock(1, Elements(10, 1)));
    HealthProvider(BoardBootHealthInfoType, BoardBlock(1), kBoardPath);
    HealthProvider(DeviceHealthInfoType2, HealthBlock(0, kNicSignature, {9}), kNicPath);
    Fmp({{kBiosImage, u"BIOS"}});
  };
  setUp();
  uint64_t before = platform().Faults().AllocationCount();
  BuildPhat();
  const uint64_t made = platform().Faults().AllocationCount() - before;
  // Guards the loop below: if a build stopped early and allocated little, the loop would pass
  // while testing almost nothing.
  ASSERT_GT(made, 20u);
  // The 36-byte ACPI header is taken off because the body is allocated without it. The last part
  // of the test picks out that allocation by this size.
  const size_t body = InstalledPhat(platform()).bytes.size() - 36;
  for (uint64_t n = 1; n <= made; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    setUp();
    // Taken after setUp, whose own pools must not count as leaks of the build.
    const size_t pools = platform().OutstandingPools();
    platform().Faults().FailAllocationFromNow(n);
    BuildPhat();
    Phat phat = InstalledPhat(platform());
    // What stays: the reserve, and the table driver's entry of an installed table.
    EXPECT_EQ(platform().OutstandingPools(),
              pools + (gPhat.HealthErrorRecordReserve != nullptr ? 1 : 0) + (phat.found ? 1 : 0));
    EXPECT_TRUE(sim::NoMistakes(platform()));
    // Both outcomes are allowed: a failed allocation may cost the table or only some of its
    // content, but a table that is installed must decode.
    if (phat.found) {
      EXPECT_EQ(phat.error, "");
    }
    for (const auto& [index, bytes] : ErrorRecords(platform())) EXPECT_EQ(DecodeCper(bytes).error, "");
  }
  // Without the body there is no table.
  setUp();
  // Failing by size hits the body wherever it falls in the order of allocations.
  platform().Faults().FailAllocationsOfSize(body);
  BuildPhat();
  EXPECT_FALSE(InstalledPhat(platform()).found);
  providers_.clear();
  fmps_.clear();
}

}  // namespace
}  // namespace phattest
