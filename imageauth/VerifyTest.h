// What the tests of the Secure Boot decision, the databases, the execution information table and
// the measurement hand-off share: one set of keys per test program (a root and intermediate CA
// with a leaf signer, an unrelated signer, a time-stamping authority), the driver started on a
// platform with the OpenSSL signature verification service, a USB stick to load images from, the
// databases as variables, and the execution information table read back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "imageauth/ImageAuthTest.h"
#include "imageauth/PublishedTables.h"
#include "imageauth/VerifyState.h"
#include "sim/services/BlockIo.h"
#include "sim/services/ExecutionInfoTable.h"
#include "sim/services/SignatureVerification.h"
#include "sim/services/TestImages.h"
#include "sim/services/VerificationReady.h"
#include "support/uefi/Guids.h"

namespace imageauthtest {

using sim::testimages::Bytes;

// The standard test keys (root -> inter -> leaf, stranger, tsaroot -> tsa; TestImages.h).
inline sim::testimages::SigningKit& Kit() { return sim::testimages::StandardKit(); }

using sim::ExecutionRecord;
inline std::vector<ExecutionRecord> ReadExecutionTable(const void* table) { return sim::ReadExecutionInfoTable(table); }

// The text of VerifyTest's image path, as records carry it.
inline constexpr const char* kFileText =
    "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/HD(1,GPT,C12A7328-F81F-11D2-BA4B-00A0C93EC93B,0x800,0x100000)/"
    "\\EFI\\BOOT\\BOOTX64.EFI";

inline constexpr uint32_t kDbAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                          EFI_VARIABLE_RUNTIME_ACCESS |
                                          EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes X509List(std::initializer_list<std::string> names) {
  std::vector<Bytes> entries;
  Bytes out;
  for (const auto& n : names) out = Concat({out, sim::testimages::SignatureList(EFI_CERT_X509_GUID, {Kit().Der(n)})});
  return out;
}

// Passes when every live pool buffer is one the driver still holds (its start-up state, the
// execution information table, the authority record) and no driver mistake was recorded.
inline ::testing::AssertionResult OnlyVerifyStateOutstanding(const sim::Platform& p) {
  std::set<const void*> held = {gImageAuth.Handlers.Entries, gImageAuth.VolumeTable.Entries,
                                gImageAuth.TrustedVolumes.Handles, gImageAuth.Deferred.Entries,
                                gVerify.ExecutionInfoTable, gVerify.DbAuthorityRecord};
  for (UINTN i = 0; i < gImageAuth.Deferred.Count; ++i) held.insert(gImageAuth.Deferred.Entries[i].ImageDevicePath);
  held.insert(p.FindConfigurationTable(PLATFORM_VOLUME_TABLE_GUID));
  for (const sim::PoolBuffer& b : p.Pools())
    if (!held.count(b.buffer))
      return ::testing::AssertionFailure() << "a pool buffer of " << b.size << " bytes is held by nothing";
  return sim::NoMistakes(p);
}

class VerifyTest : public ImageAuthTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    platform().SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    usb_ = std::make_unique<sim::BlockIo>(
        platform(), sim::BlockIoOptions{.path = sim::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(3, 0).End(),
                                        .removable = true});
    file_ = sim::DevicePathBuilder(usb_->Path()).HardDrive(1, 2048, 1 << 20).File(u"\\EFI\\BOOT\\BOOTX64.EFI").End();
  }

  // Secure Boot state variables, then the service and the readiness signal.
  void Ready(bool withService = true) {
    if (withService) service_.Install();
    ready_.Install();
  }
  void SetVar(std::u16string_view name, const Bytes& data) {
    platform().SetVariable(name, EFI_IMAGE_SECURITY_DATABASE_GUID, kDbAttributes, data);
  }
  void SetGlobal(std::u16string_view name, uint8_t value) {
    platform().SetVariable(name, EFI_GLOBAL_VARIABLE_GUID,
                           EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {value});
  }
  EFI_STATUS Verify(const Bytes& image) { return VerifyAt(image, file_); }
  EFI_STATUS VerifyAt(const Bytes& image, const std::vector<uint8_t>& path) {
    buffer_ = image;
    return Security2()->FileAuthentication(Security2(), sim::AsDevicePath(path), buffer_.data(), buffer_.size(),
                                           FALSE);
  }
  std::vector<ExecutionRecord> Records() {
    return ReadExecutionTable(platform().FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  }
  std::vector<uint32_t> Actions() {
    std::vector<uint32_t> a;
    for (const auto& r : Records()) a.push_back(r.action);
    return a;
  }
  const uint32_t* Authority() {
    return static_cast<const uint32_t*>(platform().FindConfigurationTable(DB_AUTHORITY_RECORD_GUID));
  }
  // The digests the service computed, by algorithm GUID, in order.
  std::vector<EFI_GUID> HashedAlgorithms() {
    std::vector<EFI_GUID> out;
    for (const auto& c : service_.HashCalls()) out.push_back(c.algorithm);
    return out;
  }
  // The image's Authenticode digest with a UEFI hash GUID, over the regions the driver hashed.
  Bytes DigestOf(const EFI_GUID& algorithm) {
    if (service_.HashCalls().empty()) return {};
    const auto& c = service_.HashCalls().front();
    std::vector<std::span<const uint8_t>> ranges;
    for (size_t i = 0; i < c.addresses.size(); ++i)
      ranges.emplace_back(reinterpret_cast<const uint8_t*>(c.addresses[i]), c.lengths[i]);
    return sim::HashRanges(algorithm, ranges).value_or(Bytes{});
  }

  sim::SignatureVerificationService service_{platform()};
  sim::VerificationReady ready_{platform()};
  std::unique_ptr<sim::BlockIo> usb_;
  std::vector<uint8_t> file_;
  Bytes buffer_;
};

}  // namespace imageauthtest
