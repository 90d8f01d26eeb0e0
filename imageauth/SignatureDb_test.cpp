// The databases as one verification sees them: each variable read once for all the scans of an
// image, that copy given back when the image is judged, and the next image reading afresh.
#include "imageauth/VerifyTest.h"

namespace imageauthtest {
namespace {

using namespace sim::testimages;

// The verification service, with the "dbx" of the platform replaced by one that revokes the
// image's SHA-384 digest as soon as that digest has been computed, that is while the image is
// being judged: after the signature pass and the SHA-256 scans, before the SHA-384 scans.
struct RevokingService {
  SIGNATURE_VERIFICATION_PROTOCOL protocol;
  SIGNATURE_VERIFICATION_PROTOCOL* inner;
  sim::Platform* platform;
  int revocations;
};
RevokingService gRevoking;

EFI_STATUS EFIAPI RevokingReserved(SIGNATURE_VERIFICATION_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RevokingPkcs7(SIGNATURE_VERIFICATION_PROTOCOL*, const void* signedData, UINTN signedDataSize,
                                const void* cert, UINTN certSize, void** data, UINTN* dataSize, UINT8 op,
                                UINT32 flags) {
  return gRevoking.inner->Pkcs7Operation(gRevoking.inner, signedData, signedDataSize, cert, certSize, data, dataSize,
                                         op, flags);
}
EFI_STATUS EFIAPI RevokingHash(SIGNATURE_VERIFICATION_PROTOCOL*, const EFI_GUID* algorithm, UINTN count,
                               const UINT64* addresses, const UINTN* lengths, UINT8* digest) {
  EFI_STATUS status = gRevoking.inner->HashRegions(gRevoking.inner, algorithm, count, addresses, lengths, digest);
  if (status == EFI_SUCCESS && CompareGuid(algorithm, &EFI_HASH_ALGORITHM_SHA384_GUID)) {
    gRevoking.platform->SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kDbAttributes,
                                    SignatureList(EFI_CERT_SHA384_GUID, {Bytes(digest, digest + 48)}));
    ++gRevoking.revocations;
  }
  return status;
}

class DatabaseReadTest : public VerifyTest {};

TEST_F(DatabaseReadTest, AChangeWhileAnImageIsJudgedCountsFromTheNextImage) {
  const Bytes image = BuildPe(PeDesign{.sections = {Section{Bytes(600, 0x90)}}});
  Bytes sha256;
  for (const std::string hex = Kit().OsslsigncodeDigest(image, "sha256"); sha256.size() * 2 + 1 < hex.size();)
    sha256.push_back(static_cast<uint8_t>(std::stoi(hex.substr(sha256.size() * 2, 2), nullptr, 16)));
  SetVar(u"db", SignatureList(EFI_CERT_SHA256_GUID, {sha256}));
  SetVar(u"dbx", SignatureList(EFI_CERT_SHA384_GUID, {Bytes(48, 0xEE)}));
  gRevoking = {{RevokingReserved, RevokingPkcs7, RevokingHash}, service_.Interface(), &platform(), 0};
  ASSERT_NE(platform().InstallProtocol(SIGNATURE_VERIFICATION_PROTOCOL_GUID, &gRevoking.protocol), nullptr);
  Ready(false);

  // The "dbx" read for this image's first scan answers all its scans: the revocation written
  // during its SHA-384 step is not part of its decision, and the copies are given back.
  EXPECT_EQ(Verify(image), EFI_SUCCESS);
  EXPECT_EQ(gRevoking.revocations, 1);
  EXPECT_TRUE(OnlyVerifyStateOutstanding(platform()));

  // The next verification reads "dbx" again and finds the revocation.
  EXPECT_EQ(Verify(image), EFI_ACCESS_DENIED);
  EXPECT_EQ(gRevoking.revocations, 2);
  EXPECT_TRUE(OnlyVerifyStateOutstanding(platform()));
}

// Outside a verification (the scans called on their own) every scan reads its variable and gives
// it back, so a later change is seen at once.
TEST_F(DatabaseReadTest, ScansOutsideAVerificationReadAfresh) {
  Ready();
  gVerify.Digest.AlgorithmIndex = 1;
  gVerify.Digest.Size = 32;
  gVerify.Digest.SignatureType = EFI_CERT_SHA256_GUID;
  std::memset(gVerify.Digest.Digest, 0x5A, 32);
  SetVar(u"dbx", SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 0x11)}));
  EXPECT_FALSE(CheckDigestDatabase(DigestDatabase::Dbx));
  SetVar(u"dbx", SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 0x11), Bytes(32, 0x5A)}));
  EXPECT_TRUE(CheckDigestDatabase(DigestDatabase::Dbx));
  EXPECT_TRUE(OnlyVerifyStateOutstanding(platform()));
}

}  // namespace
}  // namespace imageauthtest
