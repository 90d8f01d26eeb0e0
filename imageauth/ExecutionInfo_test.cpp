// The execution information table and the signature-database helpers on their own: record
// layout, the duplicate test, certificate lists, allocation failures, and the time conversion.
#include "imageauth/VerifyTest.h"

namespace imageauthtest {
namespace {

using namespace sim::testimages;

class ExecutionInfoTest : public sim::PlatformTest {
 protected:
  void SetUp() override { VerifyStateReset(); }
  std::vector<ExecutionRecord> Records() {
    return ReadExecutionTable(platform().FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  }
  Bytes List(const Bytes& data, const EFI_GUID& type = EFI_CERT_SHA256_GUID) {
    void* list = nullptr;
    UINTN size = 0;
    EXPECT_EQ(CreateSignatureList(data.data(), data.size(), &type, &list, &size), EFI_SUCCESS);
    Bytes out(static_cast<uint8_t*>(list), static_cast<uint8_t*>(list) + size);
    PoolFree(list);
    return out;
  }
  void Add(uint32_t action, const char16_t* name, const std::vector<uint8_t>& path, const Bytes& list) {
    AddImageExecutionRecord(action, name, sim::AsDevicePath(path), list.empty() ? nullptr : list.data(), list.size());
  }
  std::vector<uint8_t> usb_ = sim::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(1, 0).End();
  std::vector<uint8_t> usb2_ = sim::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(2, 0).End();
};

TEST_F(ExecutionInfoTest, SignatureListLayout) {
  Bytes list = List(Bytes(32, 0xAB));
  ASSERT_EQ(list.size(), 32u + 44);
  EXPECT_EQ(Get32(list, 16), 76u);  // SignatureListSize
  EXPECT_EQ(Get32(list, 20), 0u);   // SignatureHeaderSize
  EXPECT_EQ(Get32(list, 24), 48u);  // SignatureSize
  EXPECT_EQ(Bytes(list.begin() + 28, list.begin() + 44), Bytes(16, 0));  // owner
  EXPECT_EQ(Bytes(list.begin() + 44, list.end()), Bytes(32, 0xAB));
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

TEST_F(ExecutionInfoTest, FirstRecordCreatesTheTable) {
  Bytes list = List(Bytes(32, 1));
  Add(1, u"A", usb_, list);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].infoSize, 8 + 4 + usb_.size() + list.size());
  EXPECT_EQ(records[0].devicePath, usb_);
  EXPECT_EQ(records[0].data, Bytes(32, 1));
  auto type = platform().PoolType(platform().FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  EXPECT_EQ(type, EfiRuntimeServicesData);
}

TEST_F(ExecutionInfoTest, DuplicatesAreJudgedByNameAndFirstSignature) {
  Bytes list = List(Bytes(32, 1));
  Add(1, u"A", usb_, list);
  Add(9, u"A", usb_, list);   // another action, same name and digest: equal
  Add(1, u"A", usb2_, list);  // another path of the same length: equal
  EXPECT_EQ(Records().size(), 1u);
  Add(1, u"B", usb_, list);             // another name
  Add(1, u"A", usb_, List(Bytes(32, 2)));  // another digest
  Add(1, u"A", usb_, List(Bytes(48, 1), EFI_CERT_SHA384_GUID));  // another size
  Add(13, u"A", usb_, {});              // no signature: never equal
  Add(13, u"A", usb_, {});
  Add(1, nullptr, usb_, list);          // no name: never equal
  Add(1, nullptr, usb_, list);
  auto records = Records();
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[6].name, u"");  // a lone NUL
  EXPECT_EQ(records[6].infoSize, 8 + 2 + usb_.size() + list.size());
}

TEST_F(ExecutionInfoTest, NothingRecordedWithoutDevicePath) {
  AddImageExecutionRecord(13, u"A", nullptr, nullptr, 0);
  EXPECT_TRUE(Records().empty());
}

TEST_F(ExecutionInfoTest, CutShortPathStoredWithAnEndNode) {
  // A node of length 0 ends the path: the stored copy is the nodes before it and an end node.
  std::vector<uint8_t> path = sim::DevicePathBuilder().PciRoot().Pci(0x14, 0).End();
  path.resize(path.size() - 4);
  path.insert(path.end(), {0x03, 0x05, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00});
  Add(13, u"A", path, {});
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].devicePath, sim::DevicePathBuilder().PciRoot().Pci(0x14, 0).End());
}

TEST_F(ExecutionInfoTest, AllocationFailureKeepsThePreviousTable) {
  Add(13, u"A", usb_, {});
  void* before = platform().FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID);
  platform().Faults().FailNextAllocation();
  Add(13, u"B", usb_, {});
  EXPECT_EQ(platform().FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID), before);
  EXPECT_EQ(Records().size(), 1u);
  Add(13, u"C", usb_, {});
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_EQ(platform().OutstandingPools(), 1u);  // the old table was freed
}

TEST_F(ExecutionInfoTest, CertificateListsStopAtTheirEnd) {
  Bytes a(100, 0xA1), b(60, 0xB2);
  Bytes list(1 + 24, 0);
  list[0] = 2;
  uint32_t la = 100, lb = 60;
  uint64_t pa = reinterpret_cast<uint64_t>(a.data()), pb = reinterpret_cast<uint64_t>(b.data());
  std::memcpy(&list[1], &la, 4);
  std::memcpy(&list[5], &pa, 8);
  std::memcpy(&list[13], &lb, 4);
  std::memcpy(&list[17], &pb, 8);
  RecordCertificateList(list.data(), list.size() - 1, 9, u"A", sim::AsDevicePath(usb_));  // second cut short
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(CompareGuid(&records[0].signatureType, &EFI_CERT_X509_GUID));
  EXPECT_EQ(records[0].data, a);
  RecordCertificateList(list.data(), list.size(), 10, u"A", sim::AsDevicePath(usb_));
  EXPECT_EQ(Records().size(), 2u);  // a's record again is a duplicate; b is new
  list[0] = 0;
  RecordCertificateList(list.data(), list.size(), 9, u"Z", sim::AsDevicePath(usb_));
  EXPECT_EQ(Records().size(), 2u);
}

struct TimeCase {
  Bytes time;
  EFI_STATUS status;
  UINT64 seconds;
};

TEST(TimeToSecondsTest, Cases) {
  const TimeCase cases[] = {
      {EfiTime(1970, 1, 1), EFI_SUCCESS, 0},
      {EfiTime(2000, 3, 1), EFI_SUCCESS, 951868800},
      {EfiTime(2019, 12, 31, 23, 59, 59), EFI_SUCCESS, 1577836799},
      {EfiTime(2020, 1, 1), EFI_SUCCESS, 1577836800},
      {EfiTime(2100, 3, 1), EFI_SUCCESS, 4107542400},  // 2100 is no leap year
      {EfiTime(2040, 2, 29, 12, 0, 60), EFI_SUCCESS, 2214129660},  // values from Python's calendar.timegm
      {EfiTime(1969, 12, 31), EFI_INVALID_PARAMETER, 0},
      {EfiTime(2020, 13, 1), EFI_INVALID_PARAMETER, 0},
      {EfiTime(2020, 0, 1), EFI_INVALID_PARAMETER, 0},
      {EfiTime(2020, 1, 32), EFI_INVALID_PARAMETER, 0},
      {EfiTime(2020, 1, 1, 24), EFI_INVALID_PARAMETER, 0},
      {EfiTime(2020, 1, 1, 0, 60), EFI_INVALID_PARAMETER, 0},
      {EfiTime(2020, 1, 1, 0, 0, 61), EFI_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    EFI_TIME t;
    std::memcpy(&t, c.time.data(), sizeof t);
    UINT64 seconds = 123;
    EXPECT_EQ(TimeToSeconds(t, &seconds), c.status) << t.Year << "-" << int(t.Month) << "-" << int(t.Day);
    EXPECT_EQ(seconds, c.seconds) << t.Year << "-" << int(t.Month) << "-" << int(t.Day);
  }
}

}  // namespace
}  // namespace imageauthtest
