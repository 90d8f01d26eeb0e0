// The SMBIOS protocol model: handle assignment, GetNext, Remove and UpdateString, refusals of
// malformed records, and the published table behind both entry points, read back by dmidecode.
#include "sim/services/Smbios.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/platform/PlatformFixture.h"
#include "sim/services/Dmidecode.h"

namespace {

using sim::SmbiosService;

// Builds a raw structure. The length byte covers the 4-byte header and the fields but not the
// strings, and the handle stays zero. Each string gets its own NUL and one more NUL closes the
// set, so a record without strings needs two: Record(4, {0}, {}) gives 04 05 00 00 00 00 00.
std::vector<uint8_t> Record(uint8_t type, std::vector<uint8_t> fields, const std::vector<std::string>& strings) {
  std::vector<uint8_t> r = {type, static_cast<uint8_t>(4 + fields.size()), 0, 0};
  r.insert(r.end(), fields.begin(), fields.end());
  for (const auto& s : strings) {
    r.insert(r.end(), s.begin(), s.end());
    r.push_back(0);
  }
  if (strings.empty()) r.push_back(0);
  r.push_back(0);
  return r;
}

// Type 1 (system information, SMBIOS 2.0 length 8): manufacturer, product, version, serial.
std::vector<uint8_t> SystemInfo(const std::string& maker) { return Record(1, {1, 2, 3, 4}, {maker, "Board", "1.0", "42"}); }

// Adds modulo 256. An entry point's checksum byte is chosen so that this sum over its whole length
// comes to 0.
uint8_t Sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

class SmbiosServiceTest : public sim::PlatformTest {
 protected:
  SmbiosServiceTest() { Start(); }
  void Start(sim::SmbiosOptions options = {}) {
    // The old service is destroyed before its successor is built, so two never publish on the same
    // platform at once.
    service_.reset();
    service_.emplace(platform(), options);
    service_->Install();
  }
  SmbiosService& service() { return *service_; }
  EFI_SMBIOS_PROTOCOL* p() { return service_->Protocol(); }
  // The record is taken by value, so its buffer dies with this call. Whatever the tests read back
  // later is the service's own copy.
  EFI_STATUS Add(std::vector<uint8_t> record, EFI_SMBIOS_HANDLE* handle, EFI_HANDLE producer = nullptr) {
    return p()->Add(p(), producer, handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.data()));
  }
  // The reserved handle value asks the service to pick a handle, which it writes back to h.
  EFI_SMBIOS_HANDLE Added(std::vector<uint8_t> record) {
    EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
    EXPECT_EQ(Add(std::move(record), &h), EFI_SUCCESS);
    return h;
  }
  ~SmbiosServiceTest() override { service_.reset(); }

 private:
  std::optional<SmbiosService> service_;
};

TEST_F(SmbiosServiceTest, HandlesAreAssignedFromZeroOrTakenAsAsked) {
  EXPECT_EQ(p()->MajorVersion, 3);
  EXPECT_EQ(p()->MinorVersion, 2);
  EXPECT_EQ(Added(SystemInfo("a")), 0);
  EXPECT_EQ(Added(SystemInfo("b")), 1);
  EFI_SMBIOS_HANDLE h = 7;
  EXPECT_EQ(Add(SystemInfo("c"), &h), EFI_SUCCESS);
  EXPECT_EQ(h, 7);
  // A handle already in use gets its own status, apart from the invalid parameter given for the
  // end-of-table handle.
  h = 1;
  EXPECT_EQ(Add(SystemInfo("d"), &h), EFI_ALREADY_STARTED);
  h = SmbiosService::END_OF_TABLE_HANDLE;
  EXPECT_EQ(Add(SystemInfo("e"), &h), EFI_INVALID_PARAMETER);
  // Getting 2 here shows that neither the chosen 7 nor the two refused calls moved the assignment
  // on.
  EXPECT_EQ(Added(SystemInfo("f")), 2);
  // The copy carries its handle; the caller's record is not written.
  std::vector<uint8_t> mine = SystemInfo("g");
  h = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(p()->Add(p(), nullptr, &h, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(mine.data())), EFI_SUCCESS);
  EXPECT_EQ(mine[2], 0);
  // Byte 2 is the low byte of the little-endian handle field. It equals the whole handle because
  // the handles assigned here are small.
  EXPECT_EQ(service().Find(h)->bytes[2], h);
  // A removed handle is free again.
  EXPECT_EQ(p()->Remove(p(), 1), EFI_SUCCESS);
  EXPECT_EQ(p()->Remove(p(), 1), EFI_INVALID_PARAMETER);
  // The freed 1 is given out again although higher handles are in use, so assignment fills gaps.
  EXPECT_EQ(Added(SystemInfo("h")), 1);
}

TEST_F(SmbiosServiceTest, MalformedRecordsAreRefusedAndChangeNothing) {
  Added(SystemInfo("kept"));
  const std::vector<uint8_t> table = service().Table();
  // The only NUL is the last byte, at offset 65551, beyond the 65536-byte limit. The search for
  // the double NUL has to stop at the limit.
  std::vector<uint8_t> endless(SmbiosService::MAX_STRUCTURE_SIZE + 16, 'x');
  endless[0] = 0x80;
  endless[1] = 4;
  endless.back() = 0;
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
  };
  // An empty string-set is two NULs, so the second case, NUL then 'a', is something else: a first
  // string of length zero. The last case is well formed and is refused for its type alone.
  const std::vector<Case> cases = {
      {"length below the header", {0x80, 3, 0, 0, 0, 0}},
      {"empty first string", {0x80, 4, 0, 0, 0, 'a', 0, 0}},
      {"no double NUL within 64 KiB", endless},
      {"end of table", {127, 4, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
    EXPECT_EQ(Add(c.record, &h), EFI_INVALID_PARAMETER) << c.name;
    // A refused call must leave the caller's handle as it was.
    EXPECT_EQ(h, SMBIOS_HANDLE_PI_RESERVED) << c.name;
  }
  // This record is valid, so the refusals below can only come from the null pointers or the wrong
  // protocol instance.
  std::vector<uint8_t> ok = SystemInfo("x");
  EXPECT_EQ(p()->Add(p(), nullptr, nullptr, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(ok.data())), EFI_INVALID_PARAMETER);
  EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(p()->Add(p(), nullptr, &h, nullptr), EFI_INVALID_PARAMETER);
  // The copy has the same function pointers at another address. Add must notice that This is not
  // the service's own instance.
  EFI_SMBIOS_PROTOCOL stranger = *p();
  EXPECT_EQ(stranger.Add(&stranger, nullptr, &h, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(ok.data())),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(service().Structures().size(), 1u);
  EXPECT_EQ(service().Table(), table);
}

TEST_F(SmbiosServiceTest, GetNextWalksTheTableInOrderFilteredByType) {
  // The address of a local serves as an opaque producer handle, to be compared and not followed.
  int producerTag = 0;
  EFI_HANDLE producer = &producerTag;
  EFI_SMBIOS_HANDLE a = Added(Record(4, {0}, {})), b = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(Add(Record(7, {0}, {}), &b, producer), EFI_SUCCESS);
  EFI_SMBIOS_HANDLE c = Added(Record(4, {1}, {}));

  // Starting from the reserved value means "from the first structure". GetNext moves h on in place
  // and sets it back to the reserved value at the end, so one more call would start over.
  auto walk = [&](EFI_SMBIOS_TYPE* type) {
    std::vector<EFI_SMBIOS_HANDLE> seen;
    EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TABLE_HEADER* r = nullptr;
    while (p()->GetNext(p(), &h, type, &r, nullptr) == EFI_SUCCESS) {
      EXPECT_EQ(r->Handle, h);
      seen.push_back(h);
    }
    EXPECT_EQ(h, SMBIOS_HANDLE_PI_RESERVED);
    return seen;
  };
  EXPECT_EQ(walk(nullptr), (std::vector<EFI_SMBIOS_HANDLE>{a, b, c}));
  EFI_SMBIOS_TYPE four = 4, five = 5;
  EXPECT_EQ(walk(&four), (std::vector<EFI_SMBIOS_HANDLE>{a, c}));
  EXPECT_TRUE(walk(&five).empty());

  // Given an existing handle, GetNext returns the structure after it, here b after a, along with
  // the producer that added it.
  EFI_SMBIOS_HANDLE h = a;
  EFI_SMBIOS_TABLE_HEADER* r = nullptr;
  EFI_HANDLE who = nullptr;
  ASSERT_EQ(p()->GetNext(p(), &h, nullptr, &r, &who), EFI_SUCCESS);
  EXPECT_EQ(h, b);
  EXPECT_EQ(who, producer);
  EXPECT_EQ(r->Type, 7);
  // An unknown handle ends the search and does not restart it from the first structure.
  h = 0x1234;  // no such handle
  EXPECT_EQ(p()->GetNext(p(), &h, nullptr, &r, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(p()->GetNext(p(), nullptr, nullptr, &r, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SmbiosServiceTest, UpdateStringReplacesOneStringOfAStructure) {
  EFI_SMBIOS_HANDLE h = Added(SystemInfo("Old Maker"));
  // String numbers count from 1, as in the structure's fields, so 1 is the manufacturer.
  UINTN n = 1;
  char text[] = "New Maker Inc.";
  // The new text is longer than the old (14 characters against 9), so the structure has to grow
  // while the later strings keep their order.
  ASSERT_EQ(p()->UpdateString(p(), &h, &n, text), EFI_SUCCESS);
  EXPECT_EQ(sim::SmbiosStrings(service().Find(h)->bytes),
            (std::vector<std::string>{"New Maker Inc.", "Board", "1.0", "42"}));
  struct Case {
    EFI_SMBIOS_HANDLE handle;
    UINTN number;
    EFI_STATUS status;
  };
  // The structure has four strings, so 0 and 5 lie just outside the range 1 to 4. An unknown
  // handle gets a different status from an unknown string.
  for (Case c : {Case{h, 0, EFI_NOT_FOUND}, Case{h, 5, EFI_NOT_FOUND}, Case{0x99, 1, EFI_INVALID_PARAMETER}}) {
    EFI_SMBIOS_HANDLE handle = c.handle;
    UINTN number = c.number;
    EXPECT_EQ(p()->UpdateString(p(), &handle, &number, text), c.status) << c.handle << " " << c.number;
  }
  // The published table follows.
  std::vector<uint8_t> table = service().Table();
  // sizeof text counts the NUL, so the match includes the string's terminator.
  EXPECT_NE(std::search(table.begin(), table.end(), text, text + sizeof text), table.end());
}

TEST_F(SmbiosServiceTest, BothEntryPointsDescribeThePublishedTable) {
  Added(SystemInfo("Vorax"));
  Added(Record(0x88, {1, 2, 3}, {"oem"}));
  const auto* ep3 = static_cast<const uint8_t*>(platform().FindConfigurationTable(SMBIOS3_TABLE_GUID));
  const auto* ep2 = static_cast<const uint8_t*>(platform().FindConfigurationTable(SMBIOS_TABLE_GUID));
  ASSERT_NE(ep3, nullptr);
  ASSERT_NE(ep2, nullptr);
  const std::vector<uint8_t> table = service().Table();

  EXPECT_EQ(std::memcmp(ep3, "_SM3_", 5), 0);
  EXPECT_EQ(ep3[6], 0x18);
  EXPECT_EQ(Sum(ep3, 0x18), 0);
  // Major and minor version are separate bytes, 3 and 2, joined here as 0x0302.
  EXPECT_EQ((ep3[7] << 8) | ep3[8], 0x0302);
  uint32_t maxSize;
  uint64_t address;
  std::memcpy(&maxSize, ep3 + 0x0C, 4);
  std::memcpy(&address, ep3 + 0x10, 8);
  EXPECT_EQ(maxSize, table.size());
  ASSERT_NE(address, 0u);
  // The end of the table must stay below 4 GiB too, since the 2.1 entry point has only 32 bits for
  // the address.
  EXPECT_LT(address + table.size(), 0x100000000ULL);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(address), table.data(), table.size()), 0);
  // The table ends with type 127.
  EXPECT_EQ(std::vector<uint8_t>(table.end() - 6, table.end()),
            (std::vector<uint8_t>{127, 4, 0xFF, 0xFE, 0, 0}));

  EXPECT_EQ(std::memcmp(ep2, "_SM_", 4), 0);
  EXPECT_EQ(ep2[5], 0x1F);
  // There are two checksums: one over all 31 bytes, and one over the 15 bytes from "_DMI_" at 0x10
  // to the end. The outer range contains the inner one, so the inner checksum must be settled
  // first.
  EXPECT_EQ(Sum(ep2, 0x1F), 0);
  EXPECT_EQ(std::memcmp(ep2 + 0x10, "_DMI_", 5), 0);
  EXPECT_EQ(Sum(ep2 + 0x10, 0x0F), 0);
  uint16_t length, count, largest;
  uint32_t address32;
  std::memcpy(&largest, ep2 + 0x08, 2);
  std::memcpy(&length, ep2 + 0x16, 2);
  std::memcpy(&address32, ep2 + 0x18, 4);
  std::memcpy(&count, ep2 + 0x1C, 2);
  EXPECT_EQ(length, table.size());
  EXPECT_EQ(address32, address);
  EXPECT_EQ(count, 3);  // with the end-of-table structure
  // The largest structure is the system record: 8 formatted bytes, strings of 6, 6, 4 and 3 bytes
  // with their NULs, and the closing NUL make 28. The OEM record has 12.
  EXPECT_EQ(largest, SystemInfo("Vorax").size());
  // The revision is packed as one digit per nibble, so 3.2 is 0x32.
  EXPECT_EQ(ep2[0x1E], 0x32);
}

TEST_F(SmbiosServiceTest, ATableTooLargeForThe32BitEntryPointLosesIt) {
  // 300 structures of about 240 bytes: over 64 KiB, and the table moves to larger pages.
  const std::string filler(230, 'z');
  // One record takes 4 + 1 + 231 + 1 = 237 bytes, so 300 of them and the 6-byte end structure make
  // 71106, above 65535. The field byte wraps after 255, which does not matter as the handles
  // differ.
  for (int i = 0; i < 300; ++i) Added(Record(0x90, {static_cast<uint8_t>(i)}, {filler}));
  EXPECT_EQ(platform().FindConfigurationTable(SMBIOS_TABLE_GUID), nullptr);
  EXPECT_EQ(service().EntryPoint21(), nullptr);
  const auto* ep3 = static_cast<const uint8_t*>(platform().FindConfigurationTable(SMBIOS3_TABLE_GUID));
  ASSERT_NE(ep3, nullptr);
  uint64_t address;
  std::memcpy(&address, ep3 + 0x10, 8);
  const std::vector<uint8_t> table = service().Table();
  EXPECT_GT(table.size(), 0xFFFFu);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(address), table.data(), table.size()), 0);
  EXPECT_EQ(Sum(ep3, 0x18), 0);
  // Back under the limit, the 32-bit entry point returns.
  for (EFI_SMBIOS_HANDLE h = 0; h < 100; ++h) ASSERT_EQ(p()->Remove(p(), h), EFI_SUCCESS);
  // The 200 records left make 47406 bytes with the end structure, which fits 16 bits again.
  EXPECT_NE(platform().FindConfigurationTable(SMBIOS_TABLE_GUID), nullptr);
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

TEST_F(SmbiosServiceTest, DmidecodeReadsTheTableThroughEitherEntryPoint) {
  Added(SystemInfo("Vorax"));
  for (bool use21 : {false, true}) {
    SCOPED_TRACE(use21 ? "2.1 entry point" : "3.0 entry point");
    sim::DmidecodeRun run = sim::RunDmidecode(service().Dump(use21));
    ASSERT_EQ(run.exitCode, 0) << "dmidecode missing or failing:\n" << run.output;
    // The two version lines differ in form, which proves that dmidecode really read the entry
    // point asked for.
    EXPECT_NE(run.output.find(use21 ? "SMBIOS 3.2 present." : "SMBIOS 3.2.0 present."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Invalid"), std::string::npos) << run.output;
    auto blocks = sim::DmidecodeBlocks(run.output, 1);
    ASSERT_EQ(blocks.size(), 1u) << run.output;
    EXPECT_EQ(blocks[0].handle, 0);
    EXPECT_EQ(blocks[0].Field("Manufacturer"), "Vorax");
    EXPECT_EQ(blocks[0].Field("Serial Number"), "42");
    EXPECT_EQ(sim::DmidecodeBlocks(run.output, 127).size(), 1u);
  }
}

}  // namespace
