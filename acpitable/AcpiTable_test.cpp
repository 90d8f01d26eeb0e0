// The table store: start, install and uninstall, the FADT/FACS/DSDT links, root table growth,
// publication, notifiers, and every allocation failed one at a time.
#include "acpitable/AcpiTable.h"

#include <gtest/gtest.h>

#include <functional>

#include "acpitable/test/AcpiTestTables.h"

namespace acpitest {
namespace {

// The board identity spells "DXESIM", while installed tables are stamped "VORAX". Keeping the two
// different lets a test tell whether the roots still carry the board's identity or have taken over
// the FADT's.
constexpr UINT8 kPcdOemId[6] = {'D', 'X', 'E', 'S', 'I', 'M'};
constexpr UINT64 kPcdTableId = 0x31304452414F4258ULL;  // "XBOARD01"

// Fixture for tests that need a running driver. SetUp stops at its first failed ASSERT, so a test
// body can rely on a started store and a published table protocol.
struct StoreTest : sim::PlatformTest {
  sim::Platform& env = platform();
  void SetUp() override {
    // The identity values go in before StartDriver, because the root tables are already expected
    // to carry them as soon as the start returns.
    env.SetPcd(PCD_ACPI_DEFAULT_OEM_ID, std::vector<uint8_t>(kPcdOemId, kPcdOemId + 6));
    env.SetPcd(PCD_ACPI_DEFAULT_OEM_TABLE_ID, UINT64{kPcdTableId});
    env.SetPcd(PCD_ACPI_DEFAULT_OEM_REVISION, UINT32{0x2026});
    env.SetPcd(PCD_ACPI_DEFAULT_CREATOR_ID, UINT32{Signature32('D', 'X', 'S', 'M')});
    ASSERT_EQ(StartDriver(env), EFI_SUCCESS);
    ASSERT_NE(TableProtocol(env), nullptr);
  }
  AcpiTableStore* S() { return gAcpiState.Store; }
  // Uses EXPECT rather than ASSERT because it returns a value: a failed install marks the test as
  // failed but the body runs on, with whatever key the call left.
  UINTN InstallOk(const std::vector<UINT8>& t) {
    InstallResult r = Install(env, t);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    return r.key;
  }
  // Walks the stored tables and returns null when no entry has the key. Tests rely on both
  // outcomes, to reach a stored copy and to prove that one is gone.
  StoredTable* ByKey(UINTN key) {
    for (StoredTable* t : StoredTables(S()))
      if (t->Key == key) return t;
    return nullptr;
  }
};

TEST_F(StoreTest, StartBuildsCheckedRootsAndPublishesNothing) {
  EXPECT_TRUE(RootsConsistent(env));
  EXPECT_EQ(env.FindConfigurationTable(EFI_ACPI_10_TABLE_GUID), nullptr);
  EXPECT_EQ(env.FindConfigurationTable(EFI_ACPI_20_TABLE_GUID), nullptr);
  // Both protocols on one handle, in one call; the SDT instance reports the stored versions.
  EXPECT_EQ(ProtocolInstallCalls(env), 1u);
  EXPECT_EQ(ProtocolHandle(env, EFI_ACPI_TABLE_PROTOCOL_GUID), ProtocolHandle(env, EFI_ACPI_SDT_PROTOCOL_GUID));
  auto* sdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(env.FindProtocol(EFI_ACPI_SDT_PROTOCOL_GUID));
  ASSERT_EQ(sdt, &S()->SdtProtocol);
  // Bits 1 to 5 are set and bit 0 is clear. The same mask is expected later in each stored table's
  // Versions and in the version passed to notifiers.
  EXPECT_EQ(sdt->AcpiVersion, 0x3Eu);
  EXPECT_EQ(S()->Signature, 0x45415453u);  // "STAE", zero above
  EXPECT_EQ(S()->NextKey, 1u);
  // Room for 220 entries in each root table, counting the slot reserved for the FADT. The offsets
  // checked below follow from this number.
  EXPECT_EQ(gAcpiState.RootTableCapacity, 220u);

  // RSDPs back to back at the start of one reclaim page.
  EXPECT_EQ(Addr(S()->Rsdp20), Addr(S()->Rsdp10) + 20);
  EXPECT_EQ(Addr(S()->Rsdp10) % 4096, 0u);
  EXPECT_EQ(std::memcmp(S()->Rsdp10->Signature, "RSD PTR ", 8), 0);
  EXPECT_EQ(S()->Rsdp10->Revision, 0);
  EXPECT_EQ(S()->Rsdp20->Revision, 2);
  EXPECT_EQ(S()->Rsdp20->Length, 36u);
  EXPECT_EQ(std::memcmp(S()->Rsdp20->OemId, kPcdOemId, 6), 0);
  EXPECT_EQ(PageType(env, Addr(S()->Rsdp10)), EfiACPIReclaimMemory);

  // One root buffer: Rsdt20 at 916 bytes, the XSDT at 1832, one page.
  EXPECT_EQ(Addr(S()->Rsdt20) - Addr(S()->Rsdt10), 916u);
  // Each RSDT takes 36 + 4 x 220 = 916 bytes, so the XSDT starts at 2 x 916 = 1832. With its own
  // 36 + 8 x 220 = 1796 bytes the buffer ends at 3628, inside one 4096-byte page.
  EXPECT_EQ(Addr(S()->Xsdt) - Addr(S()->Rsdt10), 1832u);
  EXPECT_EQ(gAcpiState.RootTablePages, 1u);
  EXPECT_EQ(PageType(env, Addr(S()->Rsdt10)), EfiACPIReclaimMemory);
  for (EFI_ACPI_SDT_HEADER* h : {S()->Rsdt10, S()->Rsdt20, S()->Xsdt}) {
    EXPECT_EQ(h->Revision, 1);
    EXPECT_EQ(std::memcmp(h->OemId, kPcdOemId, 6), 0);
    EXPECT_EQ(std::memcmp(h->OemTableId, &kPcdTableId, 8), 0);
    EXPECT_EQ(h->OemRevision, 0x2026u);
    EXPECT_EQ(h->CreatorId, Signature32('D', 'X', 'S', 'M'));
    EXPECT_EQ(h->CreatorRevision, 0x01000013u);
  }
  EXPECT_EQ(S()->Xsdt->Signature, ACPI_SIG_XSDT);
  // An empty store already has one entry, the zero FADT slot: 36 + 4 = 40 bytes here and 36 + 8 =
  // 44 in the XSDT.
  EXPECT_EQ(S()->Rsdt10->Length, 40u);
  EXPECT_EQ(S()->Xsdt->Length, 44u);
}

// The word-at-a-time sum against a byte loop: every alignment, lengths across the 128-word fold,
// all-ones bytes (the most a lane can gather) and mixed ones.
TEST(AcpiByteSum, EqualsTheSumOfTheBytesAtEveryLengthAndAlignment) {
  // The furthest byte read is offset 7 + 4191 - 1 = 4197, so 4200 bytes cover each combination.
  // With all-ones bytes a lane gains 2 x 255 = 510 per word, and 128 words give 65280, which still
  // fits in 16 bits; a 129th word would make 65790 and carry into the next lane.
  std::vector<UINT8> ones(4200, 0xFF), mixed(4200);
  // The odd multiplier runs through all 256 byte values, and the shifted term changes every 32
  // bytes so that the pattern does not simply repeat every 256.
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<UINT8>(i * 37 + (i >> 5));
  for (const std::vector<UINT8>* bytes : {&ones, &mixed})
    for (size_t offset = 0; offset < 8; ++offset)
      for (size_t length : {0, 1, 7, 8, 9, 63, 1023, 1024, 1025, 1031, 2048, 2055, 4096, 4191}) {
        // The reference sum wraps at 256 on each addition, which is the result the fast sum must
        // match. Length 1024 is exactly one fold of 128 words, 1031 adds a 7-byte tail, and 2055
        // is two folds plus such a tail.
        UINT8 expected = 0;
        for (size_t i = 0; i < length; ++i) expected = static_cast<UINT8>(expected + (*bytes)[offset + i]);
        EXPECT_EQ(AcpiByteSum(bytes->data() + offset, length), expected) << "offset " << offset << ", length " << length;
      }
}

// Uses its own platforms instead of the fixture, because the fault has to be armed before the
// driver starts.
TEST(StoreStart, FailedAllocationsFailTheStartWithoutLeaks) {
  struct Case {
    // Counts from 1: the value 1 fails the first allocation made after arming. The status depends
    // on which one fails, so each case names its own.
    UINTN failing;
    EFI_STATUS expected;
  } cases[] = {{1, EFI_OUT_OF_RESOURCES}, {2, EFI_LOAD_ERROR}, {3, EFI_LOAD_ERROR}};
  for (const Case& c : cases) {
    sim::Platform env;
    env.Faults().FailAllocationFromNow(c.failing);
    EXPECT_EQ(StartDriver(env), c.expected) << c.failing;
    EXPECT_TRUE(sim::NothingOutstanding(env)) << c.failing;
    // No protocol install was even attempted, so the start gets through its allocations before it
    // exposes an interface to callers.
    EXPECT_EQ(ProtocolInstallCalls(env), 0u);
  }
}

TEST(StoreStart, NoPcdProtocolLeavesTheRootIdentityZero) {
  sim::PlatformOptions options;
  options.pcdProtocols = false;
  sim::Platform env(options);
  ASSERT_EQ(StartDriver(env), EFI_SUCCESS);
  // Eight bytes serve both comparisons: the first six for the OEM ID and all eight for the OEM
  // table ID.
  const UINT8 zeros[8] = {};
  EXPECT_EQ(std::memcmp(gAcpiState.Store->Rsdp10->OemId, zeros, 6), 0);
  EXPECT_EQ(std::memcmp(gAcpiState.Store->Xsdt->OemTableId, zeros, 8), 0);
  EXPECT_TRUE(RootsConsistent(env));
}

// A refused call must leave no trace: no allocation, no key drawn, no write to the caller's key
// and no change to the roots.
TEST_F(StoreTest, BadInputIsRefusedBeforeAnythingIsTouched) {
  auto good = MakeTable("SSDT", 64);
  auto longer = MakeTable("SSDT", 64);
  // Offset 4 is the header's Length field. The rows below break the match from both sides, Length
  // 65 against size 64 and Length 64 against size 65, so the two must be equal.
  AcpiWrite32(longer.data(), 4, 65);  // Length one byte larger than the buffer
  auto tiny = MakeTable("SSDT", 36);
  // The first row using this table also passes size 20, so Length and size agree and the minimum
  // of 36 header bytes is the one rule left to refuse it.
  AcpiWrite32(tiny.data(), 4, 20);  // Length below the header
  struct Case {
    const char* name;
    const void* buffer;
    UINTN size;
    bool nullKey;
  } cases[] = {
      {"null buffer", nullptr, 64, false},
      {"null key", good.data(), 64, true},
      {"length above size", longer.data(), 64, false},
      {"length below size", good.data(), 65, false},
      {"length below header", tiny.data(), 20, false},
      {"size below header", tiny.data(), 35, false},
      {"size zero", good.data(), 0, false},
  };
  for (const Case& c : cases) {
    // A marker value that no install here would produce, so an unwanted write to the key shows up
    // even if it wrote 0.
    UINTN key = 0xDEAD;
    // Taken per case, so an attempted allocation is noticed even if it was freed again before the
    // call returned.
    const UINTN allocations = env.Faults().AllocationCount();
    EXPECT_EQ(TableProtocol(env)->InstallAcpiTable(TableProtocol(env), c.buffer, c.size, c.nullKey ? nullptr : &key),
              EFI_INVALID_PARAMETER)
        << c.name;
    EXPECT_EQ(key, 0xDEADu) << c.name;
    EXPECT_EQ(env.Faults().AllocationCount(), allocations) << c.name;
  }
  EXPECT_TRUE(StoredTables(S()).empty());
  EXPECT_EQ(S()->NextKey, 1u);
  EXPECT_TRUE(RootsConsistent(env));
}

TEST_F(StoreTest, SsdtBeforeFadtTakesEntryOneAndTheFadtIdentityReachesTheRoots) {
  const UINTN ssdt = InstallOk(MakeTable("SSDT", 100));
  EXPECT_EQ(ssdt, 1u);
  // Published, with the FADT slot still 0.
  ASSERT_EQ(env.FindConfigurationTable(EFI_ACPI_10_TABLE_GUID), S()->Rsdp10);
  ASSERT_EQ(env.FindConfigurationTable(EFI_ACPI_20_TABLE_GUID), S()->Rsdp20);
  RootLists before = ReadRoots(S());
  // Entry 0 belongs to the FADT and stays 0 until one arrives, so other tables start at entry 1
  // whatever the install order.
  EXPECT_EQ(before.xsdt, (std::vector<UINT64>{0, Addr(ByKey(ssdt)->Table)}));
  EXPECT_EQ(std::memcmp(S()->Rsdp10->OemId, kPcdOemId, 6), 0);

  const UINTN fadt = InstallOk(MakeFadt());
  EXPECT_EQ(fadt, 2u);
  RootLists after = ReadRoots(S());
  // The FADT fills its reserved slot in place. The SSDT keeps entry 1 although it was installed
  // first.
  EXPECT_EQ(after.xsdt, (std::vector<UINT64>{Addr(ByKey(fadt)->Table), Addr(ByKey(ssdt)->Table)}));
  // The FADT carries the board identity stamped at install; the roots now carry it too.
  const EFI_ACPI_SDT_HEADER* f = ByKey(fadt)->Table;
  EXPECT_EQ(std::memcmp(f->OemId, "VORAX\0", 6), 0);
  EXPECT_EQ(std::memcmp(f->OemTableId, "ZEPHRA64", 8), 0);
  EXPECT_EQ(f->OemRevision, 46u);
  for (const CHAR8* id : {S()->Rsdp10->OemId, S()->Rsdp20->OemId, S()->Rsdt10->OemId, S()->Rsdt20->OemId,
                          S()->Xsdt->OemId})
    EXPECT_EQ(std::memcmp(id, "VORAX\0", 6), 0);
  for (EFI_ACPI_SDT_HEADER* h : {S()->Rsdt10, S()->Rsdt20, S()->Xsdt}) {
    EXPECT_EQ(std::memcmp(h->OemTableId, "ZEPHRA64", 8), 0);
    EXPECT_EQ(h->OemRevision, 46u);
    EXPECT_EQ(h->CreatorId, Signature32('D', 'X', 'S', 'M'));  // the creator stays the board's
  }
  EXPECT_TRUE(RootsConsistent(env));
}

// Whichever of FADT, FACS and DSDT arrives last completes the links.
TEST_F(StoreTest, FadtLinksCompleteInAnyOrder) {
  // Each order ends with a different table, so each of the three gets a turn at finding the other
  // two already stored.
  const std::vector<std::vector<const char*>> orders = {
      {"DSDT", "FACS", "FACP"}, {"FACP", "DSDT", "FACS"}, {"FACS", "FACP", "DSDT"}};
  for (const auto& order : orders) {
    sim::Platform& fresh = Renew();
    // The platform returned by Renew has no running driver yet, so it needs its own start before
    // any install.
    ASSERT_EQ(StartDriver(fresh), EFI_SUCCESS);
    std::map<std::string, UINTN> keys;
    for (const char* sig : order) {
      auto t = std::string(sig) == "FACP" ? MakeFadt() : std::string(sig) == "FACS" ? MakeFacs() : MakeTable(sig, 80);
      InstallResult r = Install(fresh, t);
      ASSERT_EQ(r.status, EFI_SUCCESS) << sig;
      keys[sig] = r.key;
    }
    AcpiTableStore* s = gAcpiState.Store;
    ASSERT_NE(s->Fadt10, nullptr);
    // One stored copy serves both the 1.0 and the 2.0+ view, so the paired fields must be equal,
    // here and for the DSDT and FACS below.
    EXPECT_EQ(s->Fadt10, s->Fadt20);
    EXPECT_NE(s->Dsdt10, 0u);
    EXPECT_EQ(s->Dsdt10, s->Dsdt20);
    EXPECT_EQ(s->Facs10, s->Facs20);
    EXPECT_EQ(AcpiRead32(s->Fadt10, FADT_DSDT_OFFSET), s->Dsdt10) << order[0];
    // The DSDT address is written to both the 32-bit and the 64-bit field. The FACS is linked
    // through its 32-bit field alone, and the 64-bit one is expected to stay 0.
    EXPECT_EQ(AcpiRead64(s->Fadt10, FADT_X_DSDT_OFFSET), s->Dsdt10) << order[0];
    EXPECT_EQ(AcpiRead32(s->Fadt10, FADT_FIRMWARE_CTRL_OFFSET), s->Facs10) << order[0];
    EXPECT_EQ(AcpiRead64(s->Fadt10, FADT_X_FIRMWARE_CTRL_OFFSET), 0u) << order[0];
    // None of the three is a root member: only the FADT slot is used.
    EXPECT_EQ(s->EntryCount10, 1u);
    EXPECT_EQ(s->EntryCount20, 1u);
    EXPECT_TRUE(RootsConsistent(fresh)) << order[0];
  }
}

TEST_F(StoreTest, ASecondFadtFacsOrDsdtIsRefusedAndBurnsItsKey) {
  const UINTN dsdt = InstallOk(MakeTable("DSDT", 80));
  InstallOk(MakeFacs());
  InstallOk(MakeFadt());
  const UINT64 linkedDsdt = S()->Dsdt10;
  // The DSDT and FADT lengths differ from the stored ones, so a replaced copy would be noticed:
  // the stored DSDT must still be 80 bytes long afterwards. The keys drawn here are 4, 5 and 6,
  // which is why the last install gets 7.
  for (auto t : {MakeTable("DSDT", 90), MakeFacs(), MakeFadt(244)}) {
    const UINTN nextKey = S()->NextKey;
    const UINTN pagesBefore = env.AllocatedPages().size();
    InstallResult r = Install(env, t);
    EXPECT_EQ(r.status, EFI_ACCESS_DENIED);
    EXPECT_EQ(r.key, nextKey);  // the drawn key is reported and stays used
    EXPECT_EQ(S()->NextKey, nextKey + 1);
    // The pages taken for the refused copy have been given back by the time the call returns.
    EXPECT_EQ(env.AllocatedPages().size(), pagesBefore);
    EXPECT_TRUE(RootsConsistent(env));
  }
  EXPECT_EQ(S()->Dsdt10, linkedDsdt);
  EXPECT_EQ(ByKey(dsdt)->Table->Length, 80u);
  EXPECT_EQ(StoredTables(S()).size(), 3u);
  // The next successful install gets a key past the refused ones.
  EXPECT_EQ(InstallOk(MakeTable("SSDT", 40)), 7u);
}

TEST_F(StoreTest, MemoryTypesAndPlacement) {
  // Page counts round up: 4096 bytes fill one page, 4097 need two, and 9000 need three because two
  // pages hold only 8192.
  struct Case {
    std::vector<UINT8> table;
    EFI_MEMORY_TYPE type;
    UINTN pages;
  } cases[] = {
      {MakeFacs(), EfiACPIMemoryNVS, 1},
      {MakeTable("UEFI", 54), EfiACPIMemoryNVS, 1},
      {MakeTable("SSDT", 4096), EfiACPIReclaimMemory, 1},
      {MakeTable("SSDT", 4097), EfiACPIReclaimMemory, 2},
      {MakeTable("DSDT", 9000), EfiACPIReclaimMemory, 3},
  };
  for (const Case& c : cases) {
    StoredTable* t = ByKey(InstallOk(c.table));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PageType(env, t->PageBase), c.type);
    EXPECT_EQ(t->PageCount, c.pages);
    EXPECT_EQ(t->Versions, 0x3Eu);
    // Stored tables must lie below 4 GiB, because RSDT entries and the FADT's short link fields
    // hold 32-bit addresses.
    EXPECT_LT(t->PageBase, 0x100000000ULL);
  }
  EXPECT_TRUE(RootsConsistent(env));
}

TEST_F(StoreTest, TheStoredCopyIsStampedAndChecksummedButTheFacsIsLeftAsGiven) {
  auto ssdt = MakeTable("SSDT", 64, 0x42);
  auto facs = MakeFacs();
  StoredTable* s = ByKey(InstallOk(ssdt));
  StoredTable* f = ByKey(InstallOk(facs));
  EXPECT_EQ(std::memcmp(s->Table->OemId, "VORAX\0", 6), 0);
  // Stamping stays within the 36-byte header; the remaining 64 - 36 = 28 bytes must match the
  // input.
  EXPECT_EQ(std::memcmp(reinterpret_cast<UINT8*>(s->Table) + 36, ssdt.data() + 36, 28), 0);
  EXPECT_EQ(Sum(s->Table, 64), 0);
  // The FACS has no OEM or checksum fields, so stamping the usual header offsets would overwrite
  // its own data.
  EXPECT_EQ(std::memcmp(f->Table, facs.data(), facs.size()), 0);
  // The caller's buffer is its own.
  EXPECT_EQ(std::memcmp(ssdt.data() + 10, "INSTLR", 6), 0);
}

// A 116-byte FADT ends before X_DSDT, which occupies bytes 140 to 147. The write still lands in
// memory the table owns, since its allocation is a whole page.
TEST_F(StoreTest, ShortFadtGetsItsExtendedFieldsInsideItsPage) {
  const UINTN dsdt = InstallOk(MakeTable("DSDT", 80));
  StoredTable* f = ByKey(InstallOk(MakeFadt(116)));
  const UINT64 d = Addr(ByKey(dsdt)->Table);
  EXPECT_EQ(AcpiRead32(f->Table, FADT_DSDT_OFFSET), d);
  EXPECT_EQ(AcpiRead64(f->Table, FADT_X_DSDT_OFFSET), d);  // beyond its 116 bytes
  EXPECT_EQ(f->Table->Length, 116u);
  // Length stays 116, so the checksum covers the 32-bit DSDT link at offset 40 but not the
  // extended field. It has to be recomputed after linking for this sum to be 0.
  EXPECT_EQ(Sum(f->Table, 116), 0);
  EXPECT_TRUE(RootsConsistent(env));
}

TEST_F(StoreTest, RootTablesGrowAtThe220thMemberAndAgainAfter) {
  // The configuration tables point at the RSDPs, so these must keep their addresses while the root
  // buffer they refer to is replaced.
  auto* rsdp10 = S()->Rsdp10;
  auto* rsdp20 = S()->Rsdp20;
  const UINT64 firstBuffer = Addr(S()->Rsdt10);
  std::vector<UINTN> keys;
  // The FADT slot plus 219 SSDTs makes 220 entries, which fills the first buffer exactly without
  // growing it.
  for (int i = 0; i < 219; ++i) keys.push_back(InstallOk(MakeTable("SSDT", 40)));
  EXPECT_EQ(gAcpiState.RootTableCapacity, 220u);
  EXPECT_EQ(S()->EntryCount20, 220u);
  EXPECT_EQ(Addr(S()->Rsdt10), firstBuffer);

  keys.push_back(InstallOk(MakeTable("SSDT", 40)));  // the 220th root member
  EXPECT_EQ(gAcpiState.RootTableCapacity, 440u);
  // The tables need just 108 + 16 x 440 = 7148 bytes, or two pages. The 100 pages are the minimum
  // requested for a grown buffer, not its computed size.
  EXPECT_EQ(gAcpiState.RootTablePages, 100u);
  EXPECT_NE(Addr(S()->Rsdt10), firstBuffer);
  EXPECT_EQ(PageType(env, firstBuffer), EfiMaxMemoryType);  // the old buffer is freed
  EXPECT_EQ(Addr(S()->Rsdt20) - Addr(S()->Rsdt10), 36u + 4 * 440);
  EXPECT_EQ(Addr(S()->Xsdt) - Addr(S()->Rsdt10), 72u + 8 * 440);
  EXPECT_EQ(env.FindConfigurationTable(EFI_ACPI_10_TABLE_GUID), rsdp10);
  EXPECT_EQ(env.FindConfigurationTable(EFI_ACPI_20_TABLE_GUID), rsdp20);
  EXPECT_EQ(S()->Rsdp10, rsdp10);
  EXPECT_EQ(S()->EntryCount10, 221u);
  EXPECT_TRUE(RootsConsistent(env));

  // There are 221 entries at this point, so the first 219 of these installs fill the table to 440
  // and the last needs entry 441, which raises the capacity to 660.
  for (int i = 0; i < 220; ++i) keys.push_back(InstallOk(MakeTable("SSDT", 40)));
  EXPECT_EQ(gAcpiState.RootTableCapacity, 660u);
  EXPECT_EQ(gAcpiState.RootTablePages, 100u);  // 16 x 660 + 108 bytes still ask for the minimum
  EXPECT_EQ(S()->EntryCount20, 441u);
  EXPECT_TRUE(RootsConsistent(env));

  // Removing from the middle of a grown table closes the gap in all three.
  ASSERT_EQ(Uninstall(env, keys[300]), EFI_SUCCESS);
  EXPECT_EQ(S()->EntryCount20, 440u);
  EXPECT_TRUE(RootsConsistent(env));
}

TEST_F(StoreTest, UninstallingAnOrdinaryTableClosesTheGap) {
  std::vector<UINTN> keys;
  for (const char* sig : {"SSDT", "APIC", "MCFG", "HPET"}) keys.push_back(InstallOk(MakeTable(sig, 60)));
  std::vector<UINT64> expected = ReadRoots(S()).xsdt;
  ASSERT_EQ(Uninstall(env, keys[1]), EFI_SUCCESS);
  // Index 0 is the empty FADT slot and index 1 the SSDT, so the APIC table removed through keys[1]
  // sat at index 2.
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(ReadRoots(S()).xsdt, expected);
  EXPECT_EQ(StoredTables(S()).size(), 3u);
  EXPECT_TRUE(RootsConsistent(env));
  // The first and last members too.
  ASSERT_EQ(Uninstall(env, keys[0]), EFI_SUCCESS);
  ASSERT_EQ(Uninstall(env, keys[3]), EFI_SUCCESS);
  EXPECT_EQ(ReadRoots(S()).xsdt, (std::vector<UINT64>{0, Addr(ByKey(keys[2])->Table)}));
  EXPECT_TRUE(RootsConsistent(env));
}

TEST_F(StoreTest, UninstallingTheFadtEmptiesSlotZeroAndKeepsItsIdentity) {
  const UINTN dsdt = InstallOk(MakeTable("DSDT", 80));
  const UINTN facs = InstallOk(MakeFacs());
  const UINTN fadt = InstallOk(MakeFadt());
  InstallOk(MakeTable("SSDT", 50));
  ASSERT_EQ(Uninstall(env, fadt), EFI_SUCCESS);
  EXPECT_EQ(S()->Fadt10, nullptr);
  // The slot is zeroed rather than closed up, so the SSDT behind it does not move into the FADT's
  // place.
  EXPECT_EQ(ReadRoots(S()).xsdt[0], 0u);
  EXPECT_EQ(ReadRoots(S()).rsdt10[0], 0u);
  EXPECT_NE(ByKey(dsdt), nullptr);
  EXPECT_NE(ByKey(facs), nullptr);
  EXPECT_EQ(std::memcmp(S()->Rsdp10->OemId, "VORAX\0", 6), 0);
  EXPECT_EQ(std::memcmp(S()->Xsdt->OemTableId, "ZEPHRA64", 8), 0);
  EXPECT_TRUE(RootsConsistent(env));
  // A new FADT links the FACS and DSDT still stored.
  InstallOk(MakeFadt());
  EXPECT_EQ(AcpiRead32(S()->Fadt10, FADT_DSDT_OFFSET), Addr(ByKey(dsdt)->Table));
  EXPECT_TRUE(RootsConsistent(env));
}

TEST_F(StoreTest, UninstallingTheDsdtOrFacsClearsTheFadtLink) {
  const UINTN dsdt = InstallOk(MakeTable("DSDT", 80));
  const UINTN facs = InstallOk(MakeFacs());
  InstallOk(MakeFadt());
  ASSERT_EQ(Uninstall(env, dsdt), EFI_SUCCESS);
  // Both links must go to 0 with the DSDT, or the FADT would keep pointing at freed pages. The
  // checksum has to follow, which the consistency check below covers.
  EXPECT_EQ(AcpiRead32(S()->Fadt10, FADT_DSDT_OFFSET), 0u);
  EXPECT_EQ(AcpiRead64(S()->Fadt10, FADT_X_DSDT_OFFSET), 0u);
  ASSERT_EQ(Uninstall(env, facs), EFI_SUCCESS);
  EXPECT_EQ(AcpiRead32(S()->Fadt10, FADT_FIRMWARE_CTRL_OFFSET), 0u);
  EXPECT_TRUE(RootsConsistent(env));
  // A new DSDT is accepted once the first is gone.
  EXPECT_EQ(Install(env, MakeTable("DSDT", 70)).status, EFI_SUCCESS);
  EXPECT_TRUE(RootsConsistent(env));
}

TEST_F(StoreTest, UninstallOfAnUnknownOrUsedKeyChangesNothing) {
  const UINTN a = InstallOk(MakeTable("SSDT", 50));
  InstallOk(MakeTable("SSDT", 51));
  ASSERT_EQ(Uninstall(env, a), EFI_SUCCESS);
  const RootLists before = ReadRoots(S());
  // Comparing this count afterwards shows that a failed lookup does not publish the tables again.
  const UINTN configCalls = ConfigInstallTpls(env).size();
  // The first key was used and removed, 0 is never handed out because keys start at 1, and 99 is
  // far beyond the two drawn.
  for (UINTN key : {a, UINTN{0}, UINTN{99}}) {
    EXPECT_EQ(Uninstall(env, key), EFI_NOT_FOUND) << key;
  }
  const RootLists after = ReadRoots(S());
  EXPECT_EQ(after.xsdt, before.xsdt);
  EXPECT_EQ(ConfigInstallTpls(env).size(), configCalls);
  EXPECT_TRUE(RootsConsistent(env));
}

TEST_F(StoreTest, PublicationRunsAtNotifyAndAFailedConfigInstallIsReported) {
  InstallOk(MakeTable("SSDT", 40));
  // One publication makes two configuration table installs, one per RSDP, which gives two entries
  // for a single table install.
  EXPECT_EQ(ConfigInstallTpls(env), (std::vector<EFI_TPL>{TPL_NOTIFY, TPL_NOTIFY}));
  EXPECT_EQ(env.CurrentTpl(), TPL_APPLICATION);

  // Fails the first and then the second of the two installs in a publication. Neither failure may
  // undo the stored table or leave the task priority raised.
  for (UINTN failing : {1, 2}) {
    FailConfigInstall(env, failing);
    InstallResult r = Install(env, MakeTable("SSDT", 40));
    EXPECT_EQ(r.status, EFI_ABORTED) << failing;
    EXPECT_NE(ByKey(r.key), nullptr) << "the table change stays";
    EXPECT_EQ(env.CurrentTpl(), TPL_APPLICATION);
    EXPECT_TRUE(RootsConsistent(env));
  }
  FailConfigInstall(env, 1);
  // The status is the same as for an unknown key, so the lookup that follows is what shows the
  // removal took place.
  EXPECT_EQ(Uninstall(env, 1), EFI_NOT_FOUND);
  EXPECT_EQ(ByKey(1), nullptr) << "the removal stays";
  EXPECT_EQ(env.CurrentTpl(), TPL_APPLICATION);
  EXPECT_TRUE(RootsConsistent(env));
}

struct Call {
  EFI_ACPI_SDT_HEADER* table;
  EFI_ACPI_TABLE_VERSION version;
  UINTN key;
  int who;
};
// Notifiers get no context argument, so they reach the running test's record through this pointer.
// It must be set before any install that can call them.
std::vector<Call>* gCalls = nullptr;
EFI_STATUS EFIAPI NotifyA(EFI_ACPI_SDT_HEADER* t, EFI_ACPI_TABLE_VERSION v, UINTN k) {
  gCalls->push_back({t, v, k, 1});
  return EFI_SUCCESS;
}
// Its error return must not alter the outcome: the install that calls it is still expected to
// succeed.
EFI_STATUS EFIAPI NotifyB(EFI_ACPI_SDT_HEADER* t, EFI_ACPI_TABLE_VERSION v, UINTN k) {
  gCalls->push_back({t, v, k, 2});
  return EFI_UNSUPPORTED;  // ignored
}

TEST_F(StoreTest, NotifiersHearEverySuccessfulInstallInRegistrationOrder) {
  std::vector<Call> calls;
  gCalls = &calls;
  // The notifiers live on this test's stack while linked into the store's list, so they have to be
  // unlinked before the function returns.
  TableNotifier a{TABLE_NOTIFIER_SIGNATURE, {}, NotifyA};
  TableNotifier b{TABLE_NOTIFIER_SIGNATURE, {}, NotifyB};
  ListInsertTail(&S()->Notifiers, &a.Link);
  ListInsertTail(&S()->Notifiers, &b.Link);

  const UINTN dsdt = InstallOk(MakeTable("DSDT", 80));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].who, 1);
  EXPECT_EQ(calls[1].who, 2);
  EXPECT_EQ(calls[0].table, ByKey(dsdt)->Table);
  EXPECT_EQ(calls[0].version, 0x3Eu);
  EXPECT_EQ(calls[0].key, dsdt);

  calls.clear();
  EXPECT_EQ(Install(env, MakeTable("DSDT", 80)).status, EFI_ACCESS_DENIED);
  EXPECT_EQ(Uninstall(env, dsdt), EFI_SUCCESS);
  FailConfigInstall(env, 1);
  EXPECT_EQ(Install(env, MakeTable("SSDT", 40)).status, EFI_ABORTED);
  EXPECT_TRUE(calls.empty()) << "refusals, uninstalls and failed publications notify nobody";
  ListRemove(&a.Link);
  ListRemove(&b.Link);
  gCalls = nullptr;
}

// Every allocation an operation makes, failed one at a time in a fresh store brought to the
// same state: the operation reports the expected status and the root structures stay consistent.
struct SweepCase {
  const char* name;
  std::function<void(sim::Platform&)> prepare;
  std::function<EFI_STATUS(sim::Platform&)> operation;
  // How many allocations a clean run of the operation makes, which is also the number of failures
  // to sweep. A change that adds or removes an allocation must update it.
  UINTN expectedAllocations;
};

TEST(StoreFaults, EveryAllocationOfInstallAndUninstallFailedOneAtATime) {
  auto ssdts = [](sim::Platform& env, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(Install(env, MakeTable("SSDT", 40)).status, EFI_SUCCESS);
  };
  // Three allocations are the working copy, the entry and the table's pages; growth adds the new
  // root buffer as a fourth. Uninstall makes none, even after growth, so lack of memory cannot
  // make a removal fail.
  std::vector<SweepCase> cases = {
      {"SSDT", [](sim::Platform&) {}, [](sim::Platform& e) { return Install(e, MakeTable("SSDT", 5000)).status; }, 3},
      {"FADT after DSDT", [](sim::Platform& e) { Install(e, MakeTable("DSDT", 90)); },
       [](sim::Platform& e) { return Install(e, MakeFadt()).status; }, 3},
      {"FACS", [](sim::Platform&) {}, [](sim::Platform& e) { return Install(e, MakeFacs()).status; }, 3},
      {"220th member grows", [&](sim::Platform& e) { ssdts(e, 219); },
       [](sim::Platform& e) { return Install(e, MakeTable("SSDT", 40)).status; }, 4},
      {"uninstall", [&](sim::Platform& e) { ssdts(e, 3); }, [](sim::Platform& e) { return Uninstall(e, 2); }, 0},
      {"uninstall after growth", [&](sim::Platform& e) { ssdts(e, 225); },
       [](sim::Platform& e) { return Uninstall(e, 1); }, 0},
  };
  for (const SweepCase& c : cases) {
    UINTN made = 0;
    {
      // A clean run in its own scope measures the allocations first, and its platform is gone
      // before the sweep creates the next.
      sim::Platform env;
      ASSERT_EQ(StartDriver(env), EFI_SUCCESS);
      c.prepare(env);
      const UINTN before = env.Faults().AllocationCount();
      ASSERT_EQ(c.operation(env), EFI_SUCCESS) << c.name;
      made = env.Faults().AllocationCount() - before;
      EXPECT_TRUE(RootsConsistent(env)) << c.name;
    }
    EXPECT_EQ(made, c.expectedAllocations) << c.name;
    // Each failure gets a newly prepared store, so no case builds on what an earlier one left.
    // With zero allocations the loop is skipped.
    for (UINTN failing = 1; failing <= made; ++failing) {
      sim::Platform env;
      ASSERT_EQ(StartDriver(env), EFI_SUCCESS);
      c.prepare(env);
      const UINTN tablesBefore = StoredTables(gAcpiState.Store).size();
      const RootLists rootsBefore = ReadRoots(gAcpiState.Store);
      const UINTN capacityBefore = gAcpiState.RootTableCapacity;
      // Armed after prepare, so the setup installs do not use up the count.
      env.Faults().FailAllocationFromNow(failing);
      EXPECT_EQ(c.operation(env), EFI_OUT_OF_RESOURCES) << c.name << " failing " << failing;
      EXPECT_TRUE(RootsConsistent(env)) << c.name << " failing " << failing;
      EXPECT_EQ(StoredTables(gAcpiState.Store).size(), tablesBefore) << c.name << " failing " << failing;
      EXPECT_EQ(ReadRoots(gAcpiState.Store).xsdt, rootsBefore.xsdt) << c.name << " failing " << failing;
      EXPECT_EQ(gAcpiState.RootTableCapacity, capacityBefore) << c.name << " failing " << failing;
      // The store recovers: the same operation succeeds once memory is back.
      env.Faults().Clear();
      // For the FADT and FACS this also shows that the failed attempt did not claim their single
      // place, as a retry would then be refused with EFI_ACCESS_DENIED.
      EXPECT_EQ(c.operation(env), EFI_SUCCESS) << c.name << " failing " << failing;
      EXPECT_TRUE(RootsConsistent(env)) << c.name << " failing " << failing;
    }
  }
}

TEST(StoreFaults, AFailedGrowthStoresNothingAndKeepsTheKeyDrawn) {
  sim::Platform env;
  ASSERT_EQ(StartDriver(env), EFI_SUCCESS);
  for (int i = 0; i < 219; ++i) ASSERT_EQ(Install(env, MakeTable("SSDT", 40)).status, EFI_SUCCESS);
  env.Faults().FailAllocationFromNow(4);  // working copy, entry, table pages, then the new root buffer
  InstallResult r = Install(env, MakeTable("SSDT", 40));
  EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(r.key, 0u);
  // The 219 installs used keys 1 to 219 and the failed one drew 220. That key is lost though the
  // caller was given 0, so the next install receives 221.
  EXPECT_EQ(gAcpiState.Store->NextKey, 221u);
  EXPECT_EQ(StoredTables(gAcpiState.Store).size(), 219u);
  EXPECT_TRUE(RootsConsistent(env));
  InstallResult next = Install(env, MakeTable("SSDT", 40));
  EXPECT_EQ(next.status, EFI_SUCCESS);
  EXPECT_EQ(next.key, 221u);
  EXPECT_EQ(gAcpiState.RootTableCapacity, 440u);
}

TEST(StoreFaults, KeysOnEarlyFailures) {
  struct Case {
    UINTN failing;
    // Stays at 1 in each case, because a key is drawn only once these three allocations have
    // succeeded. A failure in the later root growth does cost a key.
    UINTN nextKeyAfter;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}};  // working copy, entry, pages: no key drawn
  for (const Case& c : cases) {
    sim::Platform env;
    ASSERT_EQ(StartDriver(env), EFI_SUCCESS);
    env.Faults().FailAllocationFromNow(c.failing);
    InstallResult r = Install(env, MakeTable("SSDT", 40));
    EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(r.key, 0u);
    EXPECT_EQ(gAcpiState.Store->NextKey, c.nextKeyAfter);
  }
}

}  // namespace
}  // namespace acpitest
