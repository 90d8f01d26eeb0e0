// The SDT protocol over the table store: the table list, notifiers, Open/OpenSdt/Close, and a
// patch of a stored DSDT judged by iasl's disassembler.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "acpitable/aml/AmlTestSupport.h"

namespace {

using namespace amltest;

struct SdtProtocolTest : ::testing::Test {
  DriverFixture d;
};

TEST_F(SdtProtocolTest, ProducedWithTheNineMembersInOrder) {
  EXPECT_EQ(d.sdt->AcpiVersion, 0x3Eu);
  // The PI layout: AcpiVersion (padded to 8 bytes), then nine function pointers.
  static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, GetAcpiTable) == 8);
  static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, FindPath) == 8 + 8 * 8);
  static_assert(sizeof(EFI_ACPI_SDT_PROTOCOL) == 8 + 9 * 8);
  void* const* members = reinterpret_cast<void* const*>(reinterpret_cast<const uint8_t*>(d.sdt) + 8);
  for (int i = 0; i < 9; ++i) EXPECT_NE(members[i], nullptr) << i;
  const std::vector<EFI_HANDLE> handles = d.env.HandlesWith(EFI_ACPI_SDT_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles, d.env.HandlesWith(EFI_ACPI_TABLE_PROTOCOL_GUID));
}

TEST_F(SdtProtocolTest, GetAcpiTableListsTheStoredTablesInInstallOrder) {
  EFI_ACPI_SDT_HEADER* t;
  EFI_ACPI_TABLE_VERSION v;
  UINTN k;
  EXPECT_EQ(d.sdt->GetAcpiTable(0, &t, &v, &k), EFI_NOT_FOUND);
  UINTN ssdt = d.Install(MakeTable("SSDT", {0x01}));
  UINTN dsdt = d.Install(CompiledTable("dsdt_basic"));
  struct Want {
    UINTN index, key;
    const char* signature;
  } wants[] = {{0, ssdt, "SSDT"}, {1, dsdt, "DSDT"}};
  for (const Want& w : wants) {
    ASSERT_EQ(d.sdt->GetAcpiTable(w.index, &t, &v, &k), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(&t->Signature, w.signature, 4), 0);
    EXPECT_EQ(v, 0x3Eu);
    EXPECT_EQ(k, w.key);
    EXPECT_TRUE(ChecksumOk(reinterpret_cast<uint8_t*>(t)));
  }
  EXPECT_EQ(d.sdt->GetAcpiTable(2, &t, &v, &k), EFI_NOT_FOUND);
  EXPECT_EQ(d.sdt->GetAcpiTable(0, nullptr, &v, &k), EFI_INVALID_PARAMETER);
  ASSERT_EQ(d.table->UninstallAcpiTable(d.table, ssdt), EFI_SUCCESS);
  ASSERT_EQ(d.sdt->GetAcpiTable(0, &t, &v, &k), EFI_SUCCESS);
  EXPECT_EQ(k, dsdt);
}

struct Calls {
  static inline std::vector<std::pair<int, UINTN>> log;  // (which function, key)
  static EFI_STATUS EFIAPI A(EFI_ACPI_SDT_HEADER*, EFI_ACPI_TABLE_VERSION v, UINTN key) {
    EXPECT_EQ(v, 0x3Eu);
    log.emplace_back(1, key);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI B(EFI_ACPI_SDT_HEADER* t, EFI_ACPI_TABLE_VERSION, UINTN key) {
    EXPECT_TRUE(ChecksumOk(reinterpret_cast<uint8_t*>(t)));
    log.emplace_back(2, key);
    return EFI_SUCCESS;
  }
};

TEST_F(SdtProtocolTest, NotifiersAreCalledInRegistrationOrderAndUnregisteredOneAtATime) {
  Calls::log.clear();
  EXPECT_EQ(d.sdt->RegisterNotify(TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.sdt->RegisterNotify(FALSE, Calls::A), EFI_INVALID_PARAMETER);  // not registered
  ASSERT_EQ(d.sdt->RegisterNotify(TRUE, Calls::A), EFI_SUCCESS);
  ASSERT_EQ(d.sdt->RegisterNotify(TRUE, Calls::B), EFI_SUCCESS);
  ASSERT_EQ(d.sdt->RegisterNotify(TRUE, Calls::A), EFI_SUCCESS);  // the same function twice
  UINTN k1 = d.Install(MakeTable("SSDT", {0x01}));
  EXPECT_EQ(Calls::log, (std::vector<std::pair<int, UINTN>>{{1, k1}, {2, k1}, {1, k1}}));

  Calls::log.clear();
  ASSERT_EQ(d.sdt->RegisterNotify(FALSE, Calls::A), EFI_SUCCESS);  // the first of the two goes
  UINTN k2 = d.Install(MakeTable("SSDT", {0x00}));
  EXPECT_EQ(Calls::log, (std::vector<std::pair<int, UINTN>>{{2, k2}, {1, k2}}));

  Calls::log.clear();
  ASSERT_EQ(d.sdt->RegisterNotify(FALSE, Calls::A), EFI_SUCCESS);
  ASSERT_EQ(d.sdt->RegisterNotify(FALSE, Calls::B), EFI_SUCCESS);
  EXPECT_EQ(d.sdt->RegisterNotify(FALSE, Calls::B), EFI_INVALID_PARAMETER);
  d.Install(MakeTable("SSDT", {0x01}));
  EXPECT_TRUE(Calls::log.empty());
  // An uninstall calls nobody either.
  ASSERT_EQ(d.sdt->RegisterNotify(TRUE, Calls::B), EFI_SUCCESS);
  ASSERT_EQ(d.table->UninstallAcpiTable(d.table, k1), EFI_SUCCESS);
  EXPECT_TRUE(Calls::log.empty());
}

// Notifiers are foreign code: they may uninstall the table they are told about, unregister
// other notifiers or install tables themselves while the store walks its list.
struct Meddler {
  static inline DriverFixture* d = nullptr;
  static inline std::vector<std::pair<char, UINTN>> log;
  static inline std::function<void(UINTN)> action;  // what X does on its first call
  static EFI_STATUS EFIAPI X(EFI_ACPI_SDT_HEADER*, EFI_ACPI_TABLE_VERSION, UINTN key) {
    log.emplace_back('X', key);
    if (auto act = std::exchange(action, nullptr)) act(key);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Y(EFI_ACPI_SDT_HEADER*, EFI_ACPI_TABLE_VERSION, UINTN key) {
    log.emplace_back('Y', key);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Z(EFI_ACPI_SDT_HEADER*, EFI_ACPI_TABLE_VERSION, UINTN key) {
    log.emplace_back('Z', key);
    return EFI_SUCCESS;
  }
};

TEST_F(SdtProtocolTest, NotifiersMayChangeTheStoreAndTheListWhileTheyAreCalled) {
  Meddler::d = &d;
  ASSERT_EQ(d.sdt->RegisterNotify(TRUE, Meddler::X), EFI_SUCCESS);
  ASSERT_EQ(d.sdt->RegisterNotify(TRUE, Meddler::Y), EFI_SUCCESS);
  ASSERT_EQ(d.sdt->RegisterNotify(TRUE, Meddler::Z), EFI_SUCCESS);
  using Log = std::vector<std::pair<char, UINTN>>;

  // X uninstalls the new table: Y and Z are still told its key.
  Meddler::log.clear();
  Meddler::action = [](UINTN key) { EXPECT_EQ(Meddler::d->table->UninstallAcpiTable(Meddler::d->table, key), EFI_SUCCESS); };
  UINTN k1 = d.Install(MakeTable("SSDT", {0x01}));
  EXPECT_EQ(Meddler::log, (Log{{'X', k1}, {'Y', k1}, {'Z', k1}}));
  EFI_ACPI_SDT_HEADER* t;
  EFI_ACPI_TABLE_VERSION v;
  UINTN k;
  EXPECT_EQ(d.sdt->GetAcpiTable(0, &t, &v, &k), EFI_NOT_FOUND);

  // X installs a table of its own: the nested walk runs whole, then the outer one goes on.
  Meddler::log.clear();
  UINTN nested = 0;
  Meddler::action = [&nested](UINTN) { nested = Meddler::d->Install(MakeTable("SSDT", {0x00})); };
  UINTN k2 = d.Install(MakeTable("SSDT", {0x01}));
  EXPECT_EQ(Meddler::log, (Log{{'X', k2}, {'X', nested}, {'Y', nested}, {'Z', nested}, {'Y', k2}, {'Z', k2}}));

  // X unregisters Y, the notifier after it: Y is not called, Z is.
  Meddler::log.clear();
  Meddler::action = [](UINTN) { EXPECT_EQ(Meddler::d->sdt->RegisterNotify(FALSE, Meddler::Y), EFI_SUCCESS); };
  UINTN k3 = d.Install(MakeTable("SSDT", {0x01}));
  EXPECT_EQ(Meddler::log, (Log{{'X', k3}, {'Z', k3}}));

  // A nested walk that unregisters the outer walk's next notifier moves the outer walk on too.
  ASSERT_EQ(d.sdt->RegisterNotify(TRUE, Meddler::Y), EFI_SUCCESS);  // now X, Z, Y
  Meddler::log.clear();
  Meddler::action = [](UINTN) {
    Meddler::action = [](UINTN) { EXPECT_EQ(Meddler::d->sdt->RegisterNotify(FALSE, Meddler::Z), EFI_SUCCESS); };
    Meddler::d->Install(MakeTable("SSDT", {0x00}));
  };
  UINTN k4 = d.Install(MakeTable("SSDT", {0x01}));
  ASSERT_EQ(Meddler::log.size(), 4u);
  EXPECT_EQ(Meddler::log[0], (std::pair<char, UINTN>{'X', k4}));
  EXPECT_EQ(Meddler::log[1].first, 'X');  // the nested install: X removes Z, then Y
  EXPECT_EQ(Meddler::log[2].first, 'Y');
  EXPECT_EQ(Meddler::log[3], (std::pair<char, UINTN>{'Y', k4}));
  Meddler::d = nullptr;
}

TEST_F(SdtProtocolTest, OpenAndOpenSdtFindTheirTable) {
  UINTN key = d.Install(MakeTable("SSDT", Cat({{0x08}, B("ABCD"), {0x01}})));
  uint8_t* t = d.Stored(key);
  EFI_ACPI_HANDLE h = nullptr;
  ASSERT_EQ(d.sdt->Open(t + 36, &h), EFI_SUCCESS);
  EXPECT_EQ(AsAmlHandle(h)->Signature, AML_HANDLE_OBJECT_SIGNATURE);
  EXPECT_EQ(AsAmlHandle(h)->Extent, 6u);
  EXPECT_EQ(d.sdt->Close(h), EFI_SUCCESS);

  uint8_t outside[8] = {0x01};
  EXPECT_EQ(d.sdt->Open(outside, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.sdt->Open(nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.sdt->Open(t + 36, nullptr), EFI_INVALID_PARAMETER);
  // Inside the table's page but past its Length: no object of the table lies there.
  t[100] = 0x01;
  EXPECT_EQ(d.sdt->Open(t + 100, &h), EFI_INVALID_PARAMETER);

  ASSERT_EQ(d.sdt->OpenSdt(key, &h), EFI_SUCCESS);
  EXPECT_EQ(AsAmlHandle(h)->Signature, AML_HANDLE_ROOT_SIGNATURE);
  EXPECT_EQ(AsAmlHandle(h)->Start, t + 36);
  EXPECT_EQ(AsAmlHandle(h)->Extent, 6u);
  EXPECT_EQ(AsAmlHandle(h)->OpcodeRow, nullptr);
  EXPECT_EQ(d.sdt->Close(h), EFI_SUCCESS);
  EXPECT_EQ(d.sdt->OpenSdt(key + 1, &h), EFI_NOT_FOUND);
  EXPECT_EQ(d.sdt->OpenSdt(key, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SdtProtocolTest, CloseChecksAndFreesHandles) {
  UINTN key = d.Install(MakeTable("SSDT", Cat({{0x08}, B("ABCD"), {0x0A, 0x05}})));
  uint8_t* t = d.Stored(key);
  EXPECT_EQ(d.sdt->Close(nullptr), EFI_INVALID_PARAMETER);
  uint32_t notAHandle[8] = {Signature32('E', 'A', 'X', 'X')};
  EXPECT_EQ(d.sdt->Close(notAHandle), EFI_INVALID_PARAMETER);

  // An unchanged handle leaves the table alone, even a table whose checksum someone broke.
  EFI_ACPI_HANDLE h = nullptr;
  ASSERT_EQ(d.sdt->Open(t + 36, &h), EFI_SUCCESS);
  t[41] ^= 0xFF;
  EXPECT_EQ(d.sdt->Close(h), EFI_SUCCESS);
  EXPECT_FALSE(ChecksumOk(t));
  t[41] ^= 0xFF;

  // A changed handle whose start lies in no stored table is refused and stays open.
  size_t pools = d.env.OutstandingPools();
  ASSERT_EQ(d.sdt->Open(t + 36, &h), EFI_SUCCESS);
  AmlHandle* a = AsAmlHandle(h);
  a->Changed = TRUE;
  uint8_t elsewhere[8] = {};
  UINT8* real = a->Start;
  a->Start = elsewhere;
  EXPECT_EQ(d.sdt->Close(h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.env.OutstandingPools(), pools + 1);
  EXPECT_EQ(a->Signature, AML_HANDLE_OBJECT_SIGNATURE);
  a->Start = real;
  EXPECT_EQ(d.sdt->Close(h), EFI_SUCCESS);
  EXPECT_EQ(d.env.OutstandingPools(), pools);
  EXPECT_TRUE(ChecksumOk(t));
}

// The whole road a table producer takes: find an object by path in the stored DSDT, patch an
// operand, close the handle; the checksum is right again and iasl's disassembler shows the new
// values.
TEST_F(SdtProtocolTest, PatchedDsdtVerifiesAndDisassemblesWithTheNewValues) {
  UINTN key = d.Install(CompiledTable("dsdt_basic"));
  uint8_t* t = d.Stored(key);
  AmlHandle* body = d.Body(key);
  struct Patch {
    const char* path;
    UINTN index;
    Bytes value;
  } patches[] = {
      {"\\GBL0", 2, {0x0A, 0x2A}},              // Name (GBL0, 0x05): the BytePrefix object from its prefix on
      {"\\_SB.PCI0._UID", 2, {0x01}},           // Name (_UID, Zero) becomes One
      {"\\_SB.PCI0.HBRG", 2, {0x00}},           // the region space: PCI_Config becomes SystemMemory
      {"\\_SB.PCI0.LPCB.GETV", 2, {0x0A}},      // method flags: 2 arguments, serialized
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.path);
    EFI_ACPI_HANDLE h = nullptr;
    ASSERT_EQ(d.sdt->FindPath(body, const_cast<char*>(p.path), &h), EFI_SUCCESS);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(d.sdt->SetOption(h, p.index, p.value.data(), p.value.size()), EFI_SUCCESS);
    EXPECT_EQ(d.sdt->Close(h), EFI_SUCCESS);
    EXPECT_TRUE(ChecksumOk(t));
  }
  UINT32 length;
  std::memcpy(&length, t + 4, 4);
  std::string dir = ::testing::TempDir();
  std::string base = dir + "/patched_dsdt";
  WriteFile(base + ".aml", Bytes(t, t + length));
  std::string cmd = std::string(IASL_PROGRAM) + " -d " + base + ".aml > " + base + ".log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "iasl -d failed; is iasl installed?";
  std::ifstream in(base + ".dsl");
  std::stringstream text;
  text << in.rdbuf();
  std::string dsl = text.str();
  ASSERT_FALSE(dsl.empty());
  EXPECT_NE(dsl.find("Name (GBL0, 0x2A)"), std::string::npos) << dsl;
  EXPECT_NE(dsl.find("Name (_UID, One)"), std::string::npos);
  EXPECT_NE(dsl.find("OperationRegion (HBRG, SystemMemory, 0x40, 0x10)"), std::string::npos);
  EXPECT_NE(dsl.find("Method (GETV, 2, Serialized)"), std::string::npos);
  std::ifstream log(base + ".log");
  std::stringstream logText;
  logText << log.rdbuf();
  EXPECT_EQ(logText.str().find("Invalid checksum"), std::string::npos) << logText.str();
}

}  // namespace

namespace {

// Every pool allocation the SDT functions make, failed one at a time: the call ends with
// EFI_OUT_OF_RESOURCES, hands out nothing, and frees whatever it had allocated so far.
TEST_F(SdtProtocolTest, EachFailedAllocationEndsTheCallAndLeaksNothing) {
  UINTN key = d.Install(CompiledTable("dsdt_basic"));
  uint8_t* t = d.Stored(key);
  AmlHandle* body = d.Body(key);
  EFI_ACPI_HANDLE dev = nullptr;
  ASSERT_EQ(d.sdt->FindPath(body, const_cast<char*>("\\_SB.PCI0"), &dev), EFI_SUCCESS);
  struct Call {
    const char* what;
    std::function<EFI_STATUS(EFI_ACPI_HANDLE*)> run;
  } calls[] = {
      {"FindPath from the body", [&](EFI_ACPI_HANDLE* out) {
         return d.sdt->FindPath(body, const_cast<char*>("\\_SB.PCI0.LPCB.GETV.TMPV"), out);
       }},
      {"FindPath of the root", [&](EFI_ACPI_HANDLE* out) { return d.sdt->FindPath(body, const_cast<char*>("\\"), out); }},
      {"FindPath from an object", [&](EFI_ACPI_HANDLE* out) {
         return d.sdt->FindPath(dev, const_cast<char*>("LPCB._ADR"), out);
       }},
      {"GetChild", [&](EFI_ACPI_HANDLE* out) { return d.sdt->GetChild(dev, out); }},
      {"Open", [&](EFI_ACPI_HANDLE* out) { return d.sdt->Open(t + 36, out); }},
      {"OpenSdt", [&](EFI_ACPI_HANDLE* out) { return d.sdt->OpenSdt(key, out); }},
      {"RegisterNotify", [&](EFI_ACPI_HANDLE* out) {
         EFI_STATUS s = d.sdt->RegisterNotify(TRUE, Calls::A);
         if (s == EFI_SUCCESS) *out = reinterpret_cast<EFI_ACPI_HANDLE>(2);
         return s;
       }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    bool completed = false;
    for (UINTN n = 1; n < 100 && !completed; ++n) {
      size_t pools = d.env.OutstandingPools();
      d.env.Faults().FailAllocationFromNow(n);
      EFI_ACPI_HANDLE out = nullptr;
      EFI_STATUS s = c.run(&out);
      d.env.Faults().Clear();
      if (s == EFI_SUCCESS) {
        completed = true;  // the n-th allocation was no longer reached
        ASSERT_NE(out, nullptr);
        if (out == reinterpret_cast<EFI_ACPI_HANDLE>(2)) {
          d.sdt->RegisterNotify(FALSE, Calls::A);
        } else {
          d.sdt->Close(out);
        }
        EXPECT_GT(n, 1u);
        continue;
      }
      EXPECT_EQ(s, EFI_OUT_OF_RESOURCES) << "allocation " << n;
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(d.env.OutstandingPools(), pools) << "allocation " << n;
    }
    EXPECT_TRUE(completed);
  }
  d.sdt->Close(dev);
}

// A lookup in a scope of 600 names takes several node blocks and grows its name index several
// times: each of those allocations failing ends the call with EFI_OUT_OF_RESOURCES and leaves
// nothing behind.
TEST_F(SdtProtocolTest, AFailedAllocationWhileTheNameTreeGrowsLeaksNothing) {
  Bytes names;
  for (int i = 0; i < 600; ++i) {
    char seg[8];
    std::snprintf(seg, sizeof seg, "N%03d", i);
    names = Cat({names, {0x08}, B(std::string(seg, 4)), {0x00}});
  }
  Bytes content = Cat({{0x5C}, B("_SB_"), names});
  Bytes scope = Cat({{0x10}, PkgLength(static_cast<uint32_t>(content.size() + 2), 2), content});
  UINTN key = d.Install(MakeTable("SSDT", scope));
  AmlHandle* body = d.Body(key);
  bool completed = false;
  UINTN failures = 0;
  for (UINTN n = 1; n < 64 && !completed; ++n) {
    size_t pools = d.env.OutstandingPools();
    d.env.Faults().FailAllocationFromNow(n);
    EFI_ACPI_HANDLE out = nullptr;
    EFI_STATUS s = d.sdt->FindPath(body, const_cast<char*>("\\_SB.N599"), &out);
    d.env.Faults().Clear();
    if (s == EFI_SUCCESS) {
      completed = true;
      ASSERT_NE(out, nullptr);
      d.sdt->Close(out);
      continue;
    }
    ++failures;
    EXPECT_EQ(s, EFI_OUT_OF_RESOURCES) << "allocation " << n;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(d.env.OutstandingPools(), pools) << "allocation " << n;
  }
  EXPECT_TRUE(completed);
  // The path, three node blocks and five sizes of the index at least.
  EXPECT_GE(failures, 8u);
}

}  // namespace

namespace {

// A FACS carries no checksum: byte 9 belongs to its hardware signature, and a patch through a
// handle into it leaves that byte alone.
TEST_F(SdtProtocolTest, ClosingAChangedHandleIntoTheFacsWritesNoChecksum) {
  Bytes facs(64, 0);
  std::memcpy(facs.data(), "FACS", 4);
  facs[4] = 64;
  facs[8] = 0x11, facs[9] = 0x22, facs[10] = 0x33, facs[11] = 0x44;  // hardware signature
  facs[36] = 0x0A, facs[37] = 0x05;                                  // bytes that parse as BytePrefix 05
  UINTN key = d.Install(facs);
  uint8_t* t = d.Stored(key);
  EFI_ACPI_HANDLE h = nullptr;
  ASSERT_EQ(d.sdt->Open(t + 36, &h), EFI_SUCCESS);
  const uint8_t v = 0x07;
  ASSERT_EQ(d.sdt->SetOption(h, 1, &v, 1), EFI_SUCCESS);
  EXPECT_EQ(d.sdt->Close(h), EFI_SUCCESS);
  EXPECT_EQ(t[37], 0x07);
  EXPECT_EQ(Bytes(t + 8, t + 12), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

}  // namespace
