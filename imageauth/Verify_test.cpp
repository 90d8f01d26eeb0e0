// The Secure Boot decision on images these tests build and sign with sbsign and osslsigncode:
// every branch of the signature pass and the digest pass, audit mode's records, the refusals that
// must not fail open, the published "db" authority and the readiness notification.
#include <functional>

#include "imageauth/VerifyTest.h"

namespace imageauthtest {
namespace {

using namespace sim::testimages;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const Bytes& PlainImage() {
  static const Bytes image = BuildPe(PeSpec{.sections = {Section{Bytes(700, 0x90)}, Section{Bytes(100, 0x11)}}});
  return image;
}
const Bytes& SbsignedImage() {  // SHA-256, leaf + inter embedded
  static const Bytes image = Kit().SignSbsign(PlainImage(), "leaf", {"inter"});
  return image;
}
const Bytes& Pe32Sha384Image() {  // PE32, osslsigncode, SHA-384
  static const Bytes image =
      Kit().SignOsslsigncode(BuildPe(PeSpec{.pe32plus = false, .machine = 0x014C}), "leaf", "sha384", {"inter"});
  return image;
}
const Bytes& Sha1Image() {
  static const Bytes image = Kit().SignOsslsigncode(PlainImage(), "leaf", "sha1", {"inter"});
  return image;
}
// Time-stamped by the test TSA at 2019-12-31 23:59:59 and at 2020-01-01 00:00:00.
const Bytes& StampedBefore() {
  static const Bytes image = Kit().SignOsslsigncode(PlainImage(), "leaf", "sha256", {"inter"}, "tsa", 1577836799);
  return image;
}
const Bytes& StampedAt() {
  static const Bytes image = Kit().SignOsslsigncode(PlainImage(), "leaf", "sha256", {"inter"}, "tsa", 1577836800);
  return image;
}
// Two signatures in one certificate table: the leaf's, then the stranger's.
const Bytes& TwoSignatures() {
  static const Bytes image = [] {
    Bytes stranger = Signatures(Kit().SignSbsign(PlainImage(), "stranger")).at(0);
    Bytes leaf = Signatures(SbsignedImage()).at(0);
    return WithCertificateTable(PlainImage(), {WinCertPkcs(leaf), WinCertPkcs(stranger)});
  }();
  return image;
}
Bytes Digest(const Bytes& image, const std::string& hash) { return FromHex(Kit().OsslsigncodeDigest(image, hash)); }
Bytes DigestList(const Bytes& image, const std::string& hash) {
  const EFI_GUID& type = hash == "sha256" ? EFI_CERT_SHA256_GUID : hash == "sha384" ? EFI_CERT_SHA384_GUID : EFI_CERT_SHA512_GUID;
  return SignatureList(type, {Digest(image, hash)});
}
// An X.509-SHA256 "dbx" entry for a certificate, revoked at `time`.
Bytes TbsRevocation(const std::string& cert, const Bytes& time) {
  return SignatureList(EFI_CERT_X509_SHA256_GUID, {Concat({Kit().TbsHash(cert, 256), time})});
}
const Bytes kRevokedAt2020 = EfiTime(2020, 1, 1);

using Maker = std::function<Bytes()>;
struct Case {
  const char* name;
  Maker image;
  Maker db, dbx, dbt;  // unset: the variable is absent
  EFI_STATUS expected;
  std::vector<uint32_t> actions;  // the execution information records, in order
  uint8_t auditMode = 0;
};

const Case kCases[] = {
    {"RootInDb", SbsignedImage, [] { return X509List({"root"}); }, {}, {}, EFI_SUCCESS, {}},
    {"IntermediateInDb", SbsignedImage, [] { return X509List({"inter"}); }, {}, {}, EFI_SUCCESS, {}},
    {"SignerItselfInDb", SbsignedImage, [] { return X509List({"leaf"}); }, {}, {}, EFI_SUCCESS, {}},
    {"Pe32Sha384RootInDb", Pe32Sha384Image, [] { return X509List({"root"}); }, {}, {}, EFI_SUCCESS, {}},
    {"UnknownSigner", SbsignedImage, [] { return X509List({"stranger"}); }, {}, {}, EFI_ACCESS_DENIED, {1}},
    {"EmptyDatabases", SbsignedImage, {}, {}, {}, EFI_ACCESS_DENIED, {1}},
    {"IntermediateRevoked", SbsignedImage, [] { return X509List({"root"}); }, [] { return X509List({"inter"}); }, {},
     EFI_ACCESS_DENIED, {1}},
    {"SignerTbsRevokedUndated", SbsignedImage, [] { return X509List({"root"}); },
     [] { return TbsRevocation("leaf", EfiTime(1969, 12, 31)); }, {}, EFI_ACCESS_DENIED, {1}},
    {"SignerTbsRevokedMonth13", SbsignedImage, [] { return X509List({"root"}); },
     [] { return TbsRevocation("leaf", EfiTime(2020, 13, 1)); }, {}, EFI_ACCESS_DENIED, {1}},
    {"DatedRevocationStampedBefore", StampedBefore, [] { return X509List({"root"}); },
     [] { return TbsRevocation("leaf", kRevokedAt2020); }, [] { return X509List({"tsaroot"}); }, EFI_SUCCESS, {}},
    {"DatedRevocationStampedAt", StampedAt, [] { return X509List({"root"}); },
     [] { return TbsRevocation("leaf", kRevokedAt2020); }, [] { return X509List({"tsaroot"}); }, EFI_ACCESS_DENIED,
     {1}},
    {"DatedRevocationNoDbt", StampedBefore, [] { return X509List({"root"}); },
     [] { return TbsRevocation("leaf", kRevokedAt2020); }, {}, EFI_ACCESS_DENIED, {1}},
    {"DatedRevocationDbtOfOtherAuthority", StampedBefore, [] { return X509List({"root"}); },
     [] { return TbsRevocation("leaf", kRevokedAt2020); }, [] { return X509List({"stranger"}); }, EFI_ACCESS_DENIED,
     {1}},
    // A digest in "dbt" is no time stamp: it must not lift a dated revocation.
    {"DatedRevocationDigestInDbt", StampedBefore, [] { return X509List({"root"}); },
     [] { return TbsRevocation("leaf", kRevokedAt2020); }, [] { return DigestList(StampedBefore(), "sha256"); },
     EFI_ACCESS_DENIED, {1}},
    // The intermediate's TBS hash revokes too (any certificate of the signer's chain).
    {"IntermediateTbsRevokedUndated", SbsignedImage, [] { return X509List({"root"}); },
     [] { return TbsRevocation("inter", EfiTime(1900, 1, 1)); }, {}, EFI_ACCESS_DENIED, {1}},
    {"Sha512DigestInDbx", SbsignedImage, [] { return X509List({"root"}); },
     [] { return DigestList(SbsignedImage(), "sha512"); }, {}, EFI_ACCESS_DENIED, {1}},
    {"SignedDigestInDb", SbsignedImage, [] { return DigestList(SbsignedImage(), "sha384"); }, {}, {}, EFI_SUCCESS, {}},
    {"UnsignedSha256InDb", PlainImage, [] { return DigestList(PlainImage(), "sha256"); }, {}, {}, EFI_SUCCESS, {}},
    {"UnsignedSha256InDbx", PlainImage, [] { return DigestList(PlainImage(), "sha256"); },
     [] { return DigestList(PlainImage(), "sha256"); }, {}, EFI_ACCESS_DENIED, {1}},
    {"FirstSignatureAuthorisedSecondRevoked", TwoSignatures, [] { return X509List({"root"}); },
     [] { return X509List({"stranger"}); }, {}, EFI_ACCESS_DENIED, {1}},
    {"SecondSignatureAuthorised", TwoSignatures, [] { return X509List({"stranger"}); }, {}, {}, EFI_SUCCESS, {}},
    // An unrelated hash list before the revoked CA must not hide it.
    {"UnrelatedListBeforeRevokedCa", SbsignedImage, [] { return X509List({"root"}); },
     [] { return Concat({SignatureList(EFI_CERT_SHA1_GUID, {Bytes(20, 0xAB)}), X509List({"inter"})}); }, {},
     EFI_ACCESS_DENIED, {1}},
    {"UnrelatedListBeforeAuthorisingCa", SbsignedImage,
     [] { return Concat({SignatureList(EFI_CERT_SHA1_GUID, {Bytes(20, 0xAB)}), X509List({"root"})}); }, {}, {},
     EFI_SUCCESS, {}},
    // A "dbx" list whose entries cannot hold an owner is malformed: nothing passes.
    {"MalformedDbx", SbsignedImage, [] { return X509List({"root"}); },
     [] {
       Bytes l = SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 1)});
       Put32(l, 24, 15);
       return l;
     },
     {}, EFI_ACCESS_DENIED, {1}},
    {"TruncatedDbx", SbsignedImage, [] { return X509List({"root"}); }, [] { return Bytes(20, 0); }, {},
     EFI_ACCESS_DENIED, {1}},
    {"X509Sha256WrongEntrySize", SbsignedImage, [] { return X509List({"root"}); },
     [] { return SignatureList(EFI_CERT_X509_SHA256_GUID, {Concat({Kit().TbsHash("leaf", 256), kRevokedAt2020, Bytes(8, 0)})}); },
     {}, EFI_ACCESS_DENIED, {1}},
    {"Sha1SignatureRootInDb", Sha1Image, [] { return X509List({"root"}); }, {}, {}, EFI_SUCCESS, {}},
    // AuditMode other than 1 is not audit mode: a revocation stands.
    {"AuditModeTwoIsNotAudit", SbsignedImage, [] { return X509List({"root"}); }, [] { return X509List({"inter"}); }, {},
     EFI_ACCESS_DENIED, {1}, 2},
    // Audit mode: accepted whatever was found, with what was found recorded. Three digest records
    // (the refusal's SHA-512 record equals the last one and is not added again).
    {"AuditUnsignedEmpty", PlainImage, {}, {}, {}, EFI_SUCCESS, {9, 9, 9}, 1},
    {"AuditUnsignedInDb", PlainImage, [] { return DigestList(PlainImage(), "sha384"); }, {}, {}, EFI_SUCCESS,
     {9, 10, 9}, 1},
    {"AuditUnsignedInDbx", PlainImage, {}, [] { return DigestList(PlainImage(), "sha256"); }, {}, EFI_SUCCESS,
     {12, 9, 9}, 1},
    // Signer chain leaf, inter (action 10 once verified); root is not embedded.
    {"AuditSignedVerified", SbsignedImage, [] { return X509List({"root"}); }, {}, {}, EFI_SUCCESS, {10, 10, 9, 9, 9}, 1},
    {"AuditSignedRevoked", SbsignedImage, [] { return X509List({"root"}); }, [] { return X509List({"inter"}); }, {},
     EFI_SUCCESS, {9, 9, 9, 9, 9}, 1},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecisionTest : public VerifyTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DecisionTest, StatusAndRecords) {
  const Case& c = GetParam();
  Bytes image = c.image();
  if (c.db) SetVar(u"db", c.db());
  if (c.dbx) SetVar(u"dbx", c.dbx());
  if (c.dbt) SetVar(u"dbt", c.dbt());
  if (c.auditMode != 0) SetGlobal(u"AuditMode", c.auditMode);
  Ready();
  EXPECT_EQ(Verify(image), c.expected);
  EXPECT_EQ(Actions(), c.actions);
  // Every signature the driver looked at was released, and every record names the image.
  EXPECT_EQ(service_.HeldSignatures(), 0u);
  for (const auto& r : Records()) EXPECT_EQ(sim::Utf8(r.name), kFileText);
  EXPECT_TRUE(OnlyVerifyStateOutstanding(platform()));
}

INSTANTIATE_TEST_SUITE_P(Images, DecisionTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace imageauthtest
