// The OEM identity stamp: defaults, the "OAID" variable in its sizes, the FACS exception, and
// the identity reaching the root structures through the FADT.
#include "acpitable/OemIdentity.h"

#include <gtest/gtest.h>

#include "acpitable/test/AcpiTestTables.h"

namespace acpitest {
namespace {

// The explicit length keeps 0 bytes inside the text, which a std::string built from the bare
// pointer would cut off.
std::vector<UINT8> Bytes(const char* s, size_t n) { return std::vector<UINT8>(s, s + n); }

struct OemTest : sim::PlatformTest {
  sim::Platform& env = platform();
  void SetUp() override { ASSERT_EQ(StartDriver(env), EFI_SUCCESS); }
  // Gives null for a key that is not in the store. The tests dereference the result directly, so
  // pass only keys of tables that are still installed.
  EFI_ACPI_SDT_HEADER* Stored(UINTN key) {
    for (StoredTable* t : StoredTables(gAcpiState.Store))
      if (t->Key == key) return t->Table;
    return nullptr;
  }
};

// The variable holds 14 bytes, split 6 and 8. The 20-byte case makes GetVariable fail and report
// size 20 instead of 14, so LoadOemIdentity takes its zeroed buffer and both fields end up empty
// rather than default.
TEST_F(OemTest, OaidVariants) {
  struct Case {
    const char* name;
    bool present;
    std::vector<UINT8> oaid;
    std::vector<UINT8> oemId;     // 6 bytes expected
    std::vector<UINT8> tableId;   // 8 bytes expected
  } cases[] = {
      {"absent: defaults", false, {}, Bytes("VORAX\0", 6), Bytes("ZEPHRA64", 8)},
      {"ABC and zeros", true, Bytes("ABC\0\0\0TABLE-01", 14), Bytes("ABC\0\0\0", 6), Bytes("TABLE-01", 8)},
      {"zero in the middle", true, Bytes("AB\0CDEQRSTUVWX", 14), Bytes("AB\0\0\0\0", 6), Bytes("QRSTUVWX", 8)},
      {"full width", true, Bytes("ABCDEFGHIJKLMN", 14), Bytes("ABCDEF", 6), Bytes("GHIJKLMN", 8)},
      {"shorter: missing bytes are 0", true, Bytes("OEMXYZTB", 8), Bytes("OEMXYZ", 6), Bytes("TB\0\0\0\0\0\0", 8)},
      {"larger: both empty", true, Bytes("ABCDEFGHIJKLMNOPQRST", 20), std::vector<UINT8>(6, 0),
       std::vector<UINT8>(8, 0)},
  };
  for (const Case& c : cases) {
    // Each case runs on the platform returned here, not on env, and the driver is started again on
    // it.
    sim::Platform& fresh = Renew();
    if (c.present) SetOaid(fresh, c.oaid);
    ASSERT_EQ(StartDriver(fresh), EFI_SUCCESS);
    InstallResult r = Install(fresh, MakeTable("SSDT", 48));
    ASSERT_EQ(r.status, EFI_SUCCESS) << c.name;
    EFI_ACPI_SDT_HEADER* t = nullptr;
    for (StoredTable* s : StoredTables(gAcpiState.Store)) t = s->Table;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::vector<UINT8>(t->OemId, t->OemId + 6), c.oemId) << c.name;
    EXPECT_EQ(std::vector<UINT8>(t->OemTableId, t->OemTableId + 8), c.tableId) << c.name;
    // OemRevisionText is u"0046" and is read as decimal: 46, not 0x46 (70).
    EXPECT_EQ(t->OemRevision, 46u) << c.name;
    // ApplyOemIdentity changes header bytes without touching the checksum, so a zero sum shows
    // that the checksum was computed after the stamp.
    EXPECT_EQ(Sum(t, t->Length), 0) << c.name;
    EXPECT_EQ(std::memcmp(&t->CreatorId, "INTL", 4), 0) << "creator fields stay the installer's";
  }
}

TEST_F(OemTest, HookResultsAndTheFacs) {
  auto ssdt = MakeTable("SSDT", 40);
  EXPECT_EQ(ApplyOemIdentity(reinterpret_cast<EFI_ACPI_SDT_HEADER*>(ssdt.data())), EFI_SUCCESS);
  // With a leading 0 the text is empty, so B to F are dropped and the OEM ID becomes six zeros.
  // The result is EFI_UNSUPPORTED, yet the table ID has been stamped by then.
  SetOaid(env, Bytes("\0BCDEFGHIJKLMN", 14));
  EXPECT_EQ(ApplyOemIdentity(reinterpret_cast<EFI_ACPI_SDT_HEADER*>(ssdt.data())), EFI_UNSUPPORTED);
  EXPECT_EQ(ssdt[10], 0);
  EXPECT_EQ(std::memcmp(ssdt.data() + 16, "GHIJKLMN", 8), 0);
  auto facs = MakeFacs();
  const auto original = facs;
  // The signature check comes before any write, so not a byte of the FACS may differ.
  EXPECT_EQ(ApplyOemIdentity(reinterpret_cast<EFI_ACPI_SDT_HEADER*>(facs.data())), EFI_UNSUPPORTED);
  EXPECT_EQ(facs, original);
}

TEST_F(OemTest, TheVariableIsReadForEveryTableAndDefaultsDoNotReturn) {
  const UINTN first = Install(env, MakeTable("SSDT", 40)).key;
  SetOaid(env, Bytes("FIRST\0TABLEID1", 14));
  const UINTN second = Install(env, MakeTable("SSDT", 40)).key;
  // With no variable to find, GetVariable fails and leaves the size at 14. LoadOemIdentity then
  // returns EFI_NOT_FOUND and keeps the texts of the previous read, so the third table gets FIRST
  // and not VORAX.
  SetOaid(env, {});
  const UINTN third = Install(env, MakeTable("SSDT", 40)).key;
  EXPECT_EQ(std::memcmp(Stored(first)->OemId, "VORAX\0", 6), 0);
  EXPECT_EQ(std::memcmp(Stored(second)->OemId, "FIRST\0", 6), 0);
  EXPECT_EQ(std::memcmp(Stored(third)->OemId, "FIRST\0", 6), 0);
  EXPECT_EQ(std::memcmp(Stored(third)->OemTableId, "TABLEID1", 8), 0);
  EXPECT_EQ(LoadOemIdentity(), EFI_NOT_FOUND);
  // One byte fills only the start of the zeroed buffer, so the other 13 bytes read as 0 and the
  // table ID text becomes empty.
  SetOaid(env, Bytes("X", 1));
  EXPECT_EQ(LoadOemIdentity(), EFI_SUCCESS);
  EXPECT_STREQ(gAcpiState.OemIdText, "X");
  EXPECT_STREQ(gAcpiState.OemTableIdText, "");
}

TEST_F(OemTest, AFadtInstalledAfterOaidCarriesItIntoTheRoots) {
  SetOaid(env, Bytes("NEWOEMNEWTABLE", 14));
  Install(env, MakeTable("SSDT", 40));
  ASSERT_EQ(Install(env, MakeFadt()).status, EFI_SUCCESS);
  AcpiTableStore* s = gAcpiState.Store;
  for (const CHAR8* id : {s->Rsdp10->OemId, s->Rsdp20->OemId, s->Rsdt10->OemId, s->Rsdt20->OemId, s->Xsdt->OemId})
    EXPECT_EQ(std::memcmp(id, "NEWOEM", 6), 0);
  // Only these three roots begin with the common header; the RSDPs carry an OEM ID but no table ID
  // or revision.
  for (EFI_ACPI_SDT_HEADER* h : {s->Rsdt10, s->Rsdt20, s->Xsdt}) {
    EXPECT_EQ(std::memcmp(h->OemTableId, "NEWTABLE", 8), 0);
    EXPECT_EQ(h->OemRevision, 46u);
  }
  EXPECT_TRUE(RootsConsistent(env));
}

}  // namespace
}  // namespace acpitest
