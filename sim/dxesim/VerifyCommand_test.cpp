// dxesim verify, run as the program on images and signature lists made by sbsign, osslsigncode
// and efitools: the JSON contract, the digests against osslsigncode's, and the exit statuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/services/TestImages.h"
#include "support/uefi/ImageSecurityDatabase.h"

namespace {

using namespace sim::testimages;
using nlohmann::json;

struct Result {
  int status;
  std::string out;
};

class VerifyCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kit_ = new SigningKit();
    kit_->MakeRoot("root");
    kit_->MakeCert("leaf", "root");
    Bytes plain = BuildPe({.sections = {Section{Bytes(900, 0x90)}}});
    WriteFile(kit_->Path("plain.efi"), plain);
    WriteFile(kit_->Path("signed.efi"), kit_->SignSbsign(plain, "leaf"));
    ASSERT_EQ(Shell("cert-to-efi-sig-list " + P("root.crt") + " " + P("db.esl")), 0);
    ASSERT_EQ(Shell("hash-to-efi-sig-list " + P("signed.efi") + " " + P("dbx.esl")), 0);
  }
  static void TearDownTestSuite() { delete kit_; }
  static std::string P(const std::string& name) { return kit_->Path(name).string(); }

  Result Verify(const std::string& args) {
    Result r;
    r.status = Shell(std::string(DXESIM_BINARY) + " verify " + args + " 2>/dev/null", &r.out);
    return r;
  }
  json VerifyJson(const std::string& args) {
    Result r = Verify(args + " --json");
    EXPECT_EQ(r.status, 0) << r.out;
    return json::parse(r.out, nullptr, false);
  }

  static SigningKit* kit_;
};
SigningKit* VerifyCommandTest::kit_ = nullptr;

TEST_F(VerifyCommandTest, AuthorisedByDbCertificate) {
  json j = VerifyJson(P("signed.efi") + " --db " + P("db.esl"));
  EXPECT_EQ(j["status"], "EFI_SUCCESS");
  EXPECT_NE(j["reason"].get<std::string>().find("\"db\" list 0 (EFI_CERT_X509) entry 0 at offset 0x1C"),
            std::string::npos)
      << j["reason"];
  EXPECT_EQ(j["records"], json::array());
  Bytes db = ReadFile(P("db.esl"));
  EXPECT_EQ(j["db_authority_record"], json::array({28, Get32(db, 24)}));
  Bytes image = ReadFile(P("signed.efi"));
  for (const char* hash : {"sha1", "sha256", "sha384", "sha512"})
    EXPECT_EQ(j["authenticode"][hash], kit_->OsslsigncodeDigest(image, hash)) << hash;
  // Headers (three regions, the checksum and the security directory left out) and one section.
  const uint32_t o = PeOffset(image);
  EXPECT_EQ(j["regions"], json::parse("[[0," + std::to_string(o + 88) + "],[" + std::to_string(o + 92) + ",76],[" +
                                      std::to_string(o + 176) + "," + std::to_string(0x200 - o - 176) +
                                      "],[512,1024]]"));
}

TEST_F(VerifyCommandTest, RevokedByDbxDigest) {
  json j = VerifyJson(P("signed.efi") + " --db " + P("db.esl") + " --dbx " + P("dbx.esl"));
  EXPECT_EQ(j["status"], "EFI_ACCESS_DENIED");
  EXPECT_NE(j["reason"].get<std::string>().find("\"dbx\""), std::string::npos) << j["reason"];
  ASSERT_EQ(j["records"].size(), 1u);
  EXPECT_EQ(j["records"][0]["action"], 1);
  EXPECT_EQ(j["records"][0]["signature_type"], "EFI_CERT_SHA256");
  EXPECT_EQ(j["records"][0]["data"], j["authenticode"]["sha256"]);
  EXPECT_TRUE(j["db_authority_record"].is_null());
}

TEST_F(VerifyCommandTest, MalformedCertificateTableRefusesAnImageListedInDb) {
  // Eight stray bytes at the end of the table; the Authenticode digest (in dbx.esl) is unchanged.
  Bytes image = ReadFile(kit_->Path("signed.efi"));
  image.resize(image.size() + 8, 0);
  Put32(image, SecurityDirectory(image) + 4, Get32(image, SecurityDirectory(image) + 4) + 8);
  WriteFile(kit_->Path("stray.efi"), image);
  json j = VerifyJson(P("stray.efi") + " --db " + P("dbx.esl"));
  EXPECT_EQ(j["status"], "EFI_ACCESS_DENIED");
  EXPECT_NE(j["reason"].get<std::string>().find("certificate table is malformed"), std::string::npos) << j["reason"];
}

TEST_F(VerifyCommandTest, DatabasesConcatenatedInOrder) {
  // A list of another kind first: the certificate's offset counts from the first file's start.
  Bytes other = SignatureList(EFI_CERT_SHA1_GUID, {Bytes(20, 1), Bytes(20, 2)});
  WriteFile(kit_->Path("other.esl"), other);
  json j = VerifyJson(P("signed.efi") + " --db " + P("other.esl") + " --db " + P("db.esl"));
  EXPECT_EQ(j["status"], "EFI_SUCCESS");
  EXPECT_EQ(j["db_authority_record"][0], other.size() + 28);
  EXPECT_NE(j["reason"].get<std::string>().find("\"db\" list 1"), std::string::npos) << j["reason"];
}

TEST_F(VerifyCommandTest, AuditModeAndSecureBootOff) {
  json audit = VerifyJson(P("plain.efi") + " --audit-mode 1");
  EXPECT_EQ(audit["status"], "EFI_SUCCESS");
  ASSERT_EQ(audit["records"].size(), 3u);
  EXPECT_EQ(audit["records"][2]["signature_type"], "EFI_CERT_SHA512");
  json off = VerifyJson(P("plain.efi") + " --secure-boot 0");
  EXPECT_EQ(off["status"], "EFI_SUCCESS");
  EXPECT_EQ(off["records"], json::array());
  // Not judged, but the digests are still the image's.
  EXPECT_EQ(off["authenticode"], audit["authenticode"]);
  EXPECT_EQ(off["regions"], audit["regions"]);
  EXPECT_EQ(off["authenticode"]["sha512"], audit["records"][2]["data"]);
}

TEST_F(VerifyCommandTest, MalformedImageNamesTheCheck) {
  Bytes bad = ReadFile(P("plain.efi"));
  Put16(bad, PeOffset(bad) + 4, 0x0200);  // Itanium
  WriteFile(kit_->Path("bad.efi"), bad);
  json j = VerifyJson(P("bad.efi") + " --db " + P("db.esl"));
  EXPECT_EQ(j["status"], "EFI_ACCESS_DENIED");
  EXPECT_NE(j["reason"].get<std::string>().find("machine"), std::string::npos) << j["reason"];
  EXPECT_TRUE(j["authenticode"].is_null());
}

TEST_F(VerifyCommandTest, DevicePathGiven) {
  // A bare PciRoot/Pci path: no origin rule matches, so the image is verified like any other.
  json j = VerifyJson(P("plain.efi") + " --device-path 02010C00D041030A00000000 01010600001C 7FFF0400");
  EXPECT_EQ(j["status"], "EFI_ACCESS_DENIED");
}

TEST_F(VerifyCommandTest, TextOutput) {
  Result r = Verify(P("signed.efi") + " --db " + P("db.esl"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("status: EFI_SUCCESS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DbAuthorityRecord: offset 28"), std::string::npos) << r.out;
}

TEST_F(VerifyCommandTest, UsageErrorsAndUnreadableFiles) {
  EXPECT_EQ(Verify("").status, 2);
  EXPECT_EQ(Verify(P("missing.efi")).status, 2);
  EXPECT_EQ(Verify(P("plain.efi") + " --db " + P("missing.esl")).status, 2);
  EXPECT_EQ(Verify(P("plain.efi") + " --secure-boot 2").status, 2);
  EXPECT_EQ(Verify(P("plain.efi") + " --device-path zz").status, 2);
  // Paths the driver would walk beyond the bytes given: no end node, a node longer than what is
  // left, a header cut short.
  EXPECT_EQ(Verify(P("plain.efi") + " --device-path 01010600001C").status, 2);
  EXPECT_EQ(Verify(P("plain.efi") + " --device-path 01010800001C 7FFF0400").status, 2);
  EXPECT_EQ(Verify(P("plain.efi") + " --device-path 01010600001C 7FFF").status, 2);
  // A node shorter than its header ends every walk where it stands: judged like any other path.
  EXPECT_EQ(Verify(P("plain.efi") + " --device-path 01010600001C 01010200").status, 0);
  EXPECT_EQ(Verify(P("plain.efi") + " --bogus").status, 2);
}

}  // namespace
