// Boot-time health: the running average, the verdict against the boots before this one, the
// FPDT walk, and the listener at exit boot services (no boot service, no allocation).
#include "board/PhatTestSupport.h"
#include "sim/board/DefaultBoard.h"

namespace phattest {
namespace {

constexpr uint64_t kMax = ~0ULL;
const std::u16string kBoardText = u"PciRoot(0x0)/Pci(0x1F,0x0)";

// The smallest shape OsLoaderStart accepts in practice: it reads the table's length at offset 4,
// then eight bytes at offset 32 within that length, so a length below 40 would make every update
// fail.
Bytes Fbpt(uint64_t loaderStart) {
  Bytes b(56, 0);
  std::memcpy(b.data(), "FBPT", 4);
  Put32(b, 4, 56);
  Put64(b, 32, loaderStart);
  return b;
}
// UpdateBootTimeAverage stores the whole record, so the non-zero byte in Rest travels into the
// variable with the average and the count.
BootHealthRecord Record(uint64_t average, uint16_t count) {
  BootHealthRecord r{};
  r.Average = average;
  r.Count = count;
  r.Rest[0] = 0x5A;
  return r;
}

class BootHealthTest : public PhatTest {};

TEST_F(BootHealthTest, RunningAverage) {
  struct Case {
    const char* name;
    uint64_t average;
    uint16_t count;
    uint64_t t;
    EFI_STATUS status;
    uint64_t wantAverage;
    uint16_t wantCount;
  };
  // The sums behind the less obvious rows: (2 * 1000 + 1001) / 3 is 1000, and (65535 * 5 + 7) /
  // 65536 is 5 while the count is cut to 16 bits. The first guard already refuses an average equal
  // to max / count, which kMax / 2 hits with a count of 2. For the last two rows, twice kMax / 4
  // is 2^63 - 2; adding kMax / 2 + 2 gives exactly kMax, and one more no longer fits.
  const Case cases[] = {
      {"the first boot", 0, 0, 1000, EFI_SUCCESS, 1000, 1},
      {"a second boot", 1000, 1, 2000, EFI_SUCCESS, 1500, 2},
      {"integer division", 1000, 2, 1001, EFI_SUCCESS, 1000, 3},
      {"a count of 65,535 wraps to 0", 5, 65535, 7, EFI_SUCCESS, 5, 0},
      {"the average times the count would overflow", kMax / 2, 2, 0, EFI_INVALID_PARAMETER, kMax / 2, 2},
      {"adding this boot would overflow", kMax / 4, 2, kMax / 2 + 3, EFI_INVALID_PARAMETER, kMax / 4, 2},
      {"adding this boot just fits", kMax / 4, 2, kMax / 2 + 2, EFI_SUCCESS, kMax / 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootHealthRecord r = Record(c.average, c.count);
    Bytes fbpt = Fbpt(c.t);
    EXPECT_EQ(UpdateBootTimeAverage(&r, fbpt.data()), c.status);
    // The guards run before the record is written, so a refused boot must leave both the average
    // and the count as they were.
    EXPECT_EQ(r.Average, c.wantAverage);
    EXPECT_EQ(r.Count, c.wantCount);
    auto stored = platform().FindVariable(MOTHER_BOARD_HEALTH_NAME, MotherBoardHealthGuid);
    if (c.status == EFI_SUCCESS) {
      ASSERT_TRUE(stored.has_value());
      // 7 is non-volatile, boot-service and runtime access together.
      EXPECT_EQ(stored->attributes, 7u);
      EXPECT_EQ(stored->data, MotherBoardHealthBytes(c.wantAverage, c.wantCount));
    }
    // Empty data deletes the variable, so a case cannot pass on what an earlier one stored.
    platform().SetVariable(MOTHER_BOARD_HEALTH_NAME, MotherBoardHealthGuid, 7, {});
  }
  // Without a performance table there is no start time, and the call ends before it looks at the
  // record.
  BootHealthRecord r = Record(1, 1);
  EXPECT_EQ(UpdateBootTimeAverage(&r, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(BootHealthTest, ABootIsJudgedAgainstTheBootsBeforeIt) {
  struct Case {
    const char* name;
    uint64_t average;
    uint16_t count;  // of the boots before
    uint64_t t;
    uint8_t provider;
    uint8_t want;
  };
  // The limit is average + average * 50 / 100, so 1000 allows 1500 and 1501 is over it. The
  // oversized average is one above BOOT_AVERAGE_JUDGE_MAX and is unhealthy even with a start time
  // of 0. An update can only clear the flag, so a provider's 0 stays 0 after a normal boot.
  const Case cases[] = {
      {"exactly 150 % stays healthy", 1000, 1, 1500, 1, 1},
      {"one unit more is unhealthy", 1000, 1, 1501, 1, 0},
      {"60 % slower", 1000, 4, 1600, 1, 0},
      {"faster", 1000, 4, 10, 1, 1},
      {"no boot before this one", 0, 0, 99999, 1, 1},
      {"an average too large to judge", 0x051EB851EB851EB9ULL, 1, 0, 1, 0},
      {"the provider's verdict stands when the boot is fine", 1000, 1, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The foreign record comes first, so the walk has to step over it by its length. The 0xCC
    // filling shows which data bytes the update writes.
    Bytes table = Table({HealthRecord(G(1), 1, u"PciRoot(0x1)", {7}),
                         HealthRecord(BoardBootHealthInfoType, c.provider, kBoardText, Bytes(BOARD_HEALTH_DATA_MIN, 0xCC))});
    Bytes fbpt = Fbpt(c.t);
    // The verdict needs the values from before this boot, and the update works in place. With 1000
    // and a start at 1501 the new average is 1250, whose limit of 1875 would let the slow boot
    // pass.
    const BootHealthRecord before = Record(c.average, c.count);
    BootHealthRecord updated = before;
    ASSERT_EQ(UpdateBootTimeAverage(&updated, fbpt.data()), EFI_SUCCESS);
    UpdateBoardHealthRecord(table.data(), fbpt.data(), &updated, &before);
    Phat phat = DecodePhat(table);
    ASSERT_EQ(phat.error, "");
    ASSERT_EQ(phat.records.size(), 2u);
    EXPECT_EQ(phat.records[0].amHealthy, 1) << "another record is not touched";
    const PhatRecord& board = phat.records[1];
    EXPECT_EQ(board.amHealthy, c.want);
    // The 18 bytes of fields start one byte into the data: average at 1, start time at 9, count at
    // 17. The bytes on either side, 0 and 19, must keep their filling.
    EXPECT_EQ(board.data[0], 0xCC);
    EXPECT_EQ(Get64(board.data, 1), updated.Average);
    EXPECT_EQ(Get64(board.data, 9), c.t);
    EXPECT_EQ(Get16(board.data, 17), updated.Count);
    EXPECT_EQ(board.data[19], 0xCC);
  }
}

TEST_F(BootHealthTest, TablesWithoutARecordToPatch) {
  Bytes fbpt = Fbpt(5);
  const BootHealthRecord r = Record(1, 1);
  // The signature matches, but the data is one byte too short for the fields, so the update must
  // give up instead of writing past the record.
  Bytes shortBoard = HealthRecord(BoardBootHealthInfoType, 1, kBoardText, Bytes(BOOT_HEALTH_FIELDS_SIZE - 1, 0));
  for (Bytes table : {Table({HealthRecord(G(1), 1, u"PciRoot(0x1)", {7})}), Table({shortBoard}), Table({}, 5)}) {
    // The whole table is compared, so a checksum rewritten without a patch would show up too.
    const Bytes before = table;
    UpdateBoardHealthRecord(table.data(), fbpt.data(), &r, &r);
    EXPECT_EQ(table, before);
  }
}

TEST_F(BootHealthTest, TheFpdtIsWalkedForItsBasicBootPointer) {
  Bytes fbpt = Fbpt(1);
  Bytes other(16, 0);
  std::memcpy(other.data(), "S3PT", 4);
  // Builds a 36-byte header followed by records of one length, each holding the real address of
  // its target at offset 8. The walk follows that address, so the targets must outlive the call.
  auto fpdt = [](std::vector<std::pair<uint16_t, const Bytes*>> records, uint8_t length = 16) {
    Bytes t(36, 0);
    std::memcpy(t.data(), "FPDT", 4);
    for (auto [type, target] : records) {
      Bytes r(length, 0);
      Put16(r, 0, type);
      r[2] = length;
      if (length > 3) r[3] = 1;
      if (length >= 16) Put64(r, 8, reinterpret_cast<uint64_t>(target->data()));
      t.insert(t.end(), r.begin(), r.end());
    }
    Put32(t, 4, static_cast<uint32_t>(t.size()));
    return t;
  };
  // A record of another type is skipped by its length, and the pointer in the second one is found.
  EXPECT_EQ(BasicBootPerformanceTable(fpdt({{1, &other}, {0, &fbpt}}).data()), fbpt.data());
  // The type is right but the target's signature is not, so the walk goes on and runs out of
  // records.
  EXPECT_EQ(BasicBootPerformanceTable(fpdt({{0, &other}}).data()), nullptr);
  // A record length below 4 ends the walk; a length of 0 would otherwise keep it on the same
  // record forever.
  EXPECT_EQ(BasicBootPerformanceTable(fpdt({{0, &fbpt}}, 3).data()), nullptr);
  EXPECT_EQ(BasicBootPerformanceTable(fpdt({}).data()), nullptr);
}

// The listener as the start-up registers it: through the board's status-code router at
// TPL_HIGH_LEVEL, with the default board's health components (its own record healthy, one
// unhealthy device).
class ListenerTest : public PhatTest {
 protected:
  ListenerTest() : components_(platform()) {
    for (const sim::BoardProtocol& p : components_.CoreProtocols()) platform().InstallProtocol(p.guid, p.interface);
    EXPECT_EQ(components_.Register(PhatStatusCodeListener, TPL_HIGH_LEVEL), EFI_SUCCESS);
  }
  // The result points into the caller's Phat, which therefore has to stay alive in a local
  // variable.
  const PhatRecord* BoardRecord(const Phat& phat) {
    for (const PhatRecord& r : phat.records)
      if (r.type == 1 && Same(r.signature, BoardBootHealthInfoType)) return &r;
    return nullptr;
  }
  // Calls the listener directly, since a report through the router does not hand its status back
  // to the test.
  EFI_STATUS ExitBootServicesCode() {
    return PhatStatusCodeListener(EFI_PROGRESS_CODE, EFI_SW_BS_PC_EXIT_BOOT_SERVICES, 0, nullptr, nullptr);
  }
  sim::BoardComponents components_;
};

TEST_F(ListenerTest, OtherCodesAreNotItsBusiness) {
  ReadyToBoot();
  // The code type is checked before the value, so an error code carrying the exit value is still
  // refused.
  EXPECT_EQ(PhatStatusCodeListener(EFI_ERROR_CODE, EFI_SW_BS_PC_EXIT_BOOT_SERVICES, 0, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(PhatStatusCodeListener(EFI_PROGRESS_CODE, EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT, 0, nullptr, nullptr), EFI_SUCCESS);
  components_.ReportStatusCode(EFI_PROGRESS_CODE, 0x03101000);
  // Only the exit path unregisters the listener; the codes above must leave it in place.
  EXPECT_EQ(components_.Listeners(), 1u);
}

TEST_F(ListenerTest, ASlowBootMarksTheBoardRecordAndWritesItsErrorRecordFromTheReserve) {
  platform().SetVariable(MOTHER_BOARD_HEALTH_NAME, MotherBoardHealthGuid, 7, MotherBoardHealthBytes(1000, 4));
  ReadyToBoot();
  ASSERT_EQ(ErrorRecords(platform()).size(), 1u) << "the unhealthy device's";
  SetLoaderStart(1600);
  // Counted after the table build, which is where the reserve is allocated; from here on the
  // numbers must not move.
  const uint64_t allocations = platform().Faults().AllocationCount();
  const size_t pools = platform().OutstandingPools();
  // The limit for an average of 1000 is 1500, so a start at 1600 makes this boot unhealthy.
  components_.ReportStatusCode(EFI_PROGRESS_CODE, EFI_SW_BS_PC_EXIT_BOOT_SERVICES);
  EXPECT_EQ(platform().Faults().AllocationCount(), allocations) << "nothing allocated at TPL_HIGH_LEVEL";
  EXPECT_EQ(platform().OutstandingPools(), pools) << "nor freed";
  EXPECT_TRUE(sim::NoMistakes(platform())) << "no boot service at TPL_HIGH_LEVEL";
  EXPECT_EQ(components_.Listeners(), 0u);

  EXPECT_EQ(platform().FindVariable(MOTHER_BOARD_HEALTH_NAME, MotherBoardHealthGuid)->data,
            MotherBoardHealthBytes((4 * 1000 + 1600) / 5, 5));
  Phat phat = InstalledPhat(platform());
  ASSERT_EQ(phat.error, "") << "patched in place, checksum included";
  const PhatRecord* board = BoardRecord(phat);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->amHealthy, 0);
  EXPECT_EQ(Get64(board->data, 9), 1600u);
  auto records = ErrorRecords(platform());
  // Error records are written after the table is patched, so the flag just cleared yields a second
  // record beside the device's.
  ASSERT_EQ(records.size(), 2u);
  Cper c = DecodeCper(records[1].second);
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.recordId, records[1].first);
  EXPECT_TRUE(Same(c.sectionType, BoardBootHealthInfoType));
  EXPECT_EQ(c.body[7], 0);
}

TEST_F(ListenerTest, AFastBootWritesNothingButTheFields) {
  platform().SetVariable(MOTHER_BOARD_HEALTH_NAME, MotherBoardHealthGuid, 7, MotherBoardHealthBytes(1000, 4));
  ReadyToBoot();
  // 900 is under the limit of 1500: the average falls to 980, the flag stays set and no further
  // error record appears.
  SetLoaderStart(900);
  EXPECT_EQ(ExitBootServicesCode(), EFI_SUCCESS);
  Phat phat = InstalledPhat(platform());
  const PhatRecord* board = BoardRecord(phat);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->amHealthy, 1);
  EXPECT_EQ(Get64(board->data, 1), (4 * 1000u + 900) / 5);
  EXPECT_EQ(ErrorRecords(platform()).size(), 1u) << "the device's only";
}

TEST_F(ListenerTest, WithoutMotherBoardHealthTheTableStaysAsBuilt) {
  platform().SetVariable(MOTHER_BOARD_HEALTH_NAME, MotherBoardHealthGuid, 7, {});
  ReadyToBoot();
  SetLoaderStart(1u << 30);
  const Bytes before = InstalledPhat(platform()).bytes;
  EXPECT_EQ(ExitBootServicesCode(), EFI_SUCCESS);
  EXPECT_EQ(InstalledPhat(platform()).bytes, before);
  // The listener only updates an average that already exists; it does not start one. The
  // error-record step and the unregistering still take place.
  EXPECT_FALSE(platform().FindVariable(MOTHER_BOARD_HEALTH_NAME, MotherBoardHealthGuid).has_value());
  EXPECT_EQ(components_.Listeners(), 0u);
}

TEST_F(ListenerTest, WithoutATableBuildItDoesNothing) {
  platform().SetVariable(MOTHER_BOARD_HEALTH_NAME, MotherBoardHealthGuid, 7, MotherBoardHealthBytes(1000, 4));
  const uint64_t allocations = platform().Faults().AllocationCount();
  // ReadyToBoot was not called, so FirstPass is still set and the listener returns before it reads
  // the variable, writes an error record or unregisters itself.
  EXPECT_EQ(ExitBootServicesCode(), EFI_NOT_READY);
  EXPECT_EQ(platform().Faults().AllocationCount(), allocations);
  EXPECT_EQ(platform().FindVariable(MOTHER_BOARD_HEALTH_NAME, MotherBoardHealthGuid)->data,
            MotherBoardHealthBytes(1000, 4));
  EXPECT_TRUE(ErrorRecords(platform()).empty());
}

}  // namespace
}  // namespace phattest
