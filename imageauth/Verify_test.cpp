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
  static const Bytes image = BuildPe(PeDesign{.sections = {Section{Bytes(700, 0x90)}, Section{Bytes(100, 0x11)}}});
  return image;
}
const Bytes& SbsignedImage() {  // SHA-256, leaf + inter embedded
  static const Bytes image = Kit().SignSbsign(PlainImage(), "leaf", {"inter"});
  return image;
}
const Bytes& Pe32Sha384Image() {  // PE32, osslsigncode, SHA-384
  static const Bytes image =
      Kit().SignOsslsigncode(BuildPe(PeDesign{.pe32plus = false, .machine = 0x014C}), "leaf", "sha384", {"inter"});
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
    // Once "dbx" matched, a "db" digest found later does not make the image verified (no 10).
    {"AuditRevokedSignatureThenDbDigest", SbsignedImage,
     [] { return Concat({X509List({"root"}), DigestList(SbsignedImage(), "sha384")}); },
     [] { return X509List({"inter"}); }, {}, EFI_SUCCESS, {9, 9, 9, 9, 9}, 1},
    {"AuditDbxDigestThenDbDigest", PlainImage, [] { return DigestList(PlainImage(), "sha384"); },
     [] { return DigestList(PlainImage(), "sha256"); }, {}, EFI_SUCCESS, {12, 9, 9}, 1},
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


// ---- Certificate tables that are not what they claim.

struct TableCase {
  const char* name;
  std::function<Bytes()> image;
  EFI_STATUS expected;
};

Bytes Pkcs7Of(const Bytes& signedImage) { return Signatures(signedImage).at(0); }
// The signature followed by the zero bytes (ignored after its DER encoding) that make its
// certificate entry's dwLength one more than a multiple of 8, whatever size the signing gave.
Bytes Pkcs7WithLengthOneAboveEight() {
  Bytes sig = Pkcs7Of(SbsignedImage());
  while ((sig.size() + 8) % 8 != 1) sig.push_back(0);
  return sig;
}

const TableCase kTables[] = {
    {"GuidWrappedPkcs7", [] { return WithCertificateTable(PlainImage(), {WinCertGuid(EFI_CERT_TYPE_PKCS7_GUID, Pkcs7Of(SbsignedImage()))}); },
     EFI_SUCCESS},
    // A GUID entry of another certificate type is stepped over; the signature after it counts.
    {"OtherGuidSteppedOver",
     [] {
       return WithCertificateTable(PlainImage(), {WinCertGuid(EFI_CERT_SHA256_GUID, Bytes(40, 1)), WinCertPkcs(Pkcs7Of(SbsignedImage()))});
     },
     EFI_SUCCESS},
    {"OnlyOtherGuid", [] { return WithCertificateTable(PlainImage(), {WinCertGuid(EFI_CERT_SHA256_GUID, Bytes(40, 1))}); },
     EFI_ACCESS_DENIED},
    // 8 stray bytes after the entry: the walk stops before them and the match is cancelled.
    {"StrayBytesAtEnd",
     [] {
       Bytes image = SbsignedImage();
       image.resize(image.size() + 8, 0);
       Put32(image, SecurityDirectory(image) + 4, Get32(image, SecurityDirectory(image) + 4) + 8);
       return image;
     },
     EFI_ACCESS_DENIED},
    // dwLength 8n + 1 in a table of that Size: the rounded step passes the end.
    {"SizeNotRounded",
     [] {
       Bytes entry = WinCertPkcs(Pkcs7WithLengthOneAboveEight());
       Bytes image = WithCertificateTable(PlainImage(), {entry});
       size_t dir = SecurityDirectory(image);
       image.resize(Get32(image, dir) + entry.size());  // no padding after the entry
       Put32(image, dir + 4, static_cast<uint32_t>(entry.size()));
       return image;
     },
     EFI_ACCESS_DENIED},
    // The same entry in a table padded to its rounded end verifies: only the size refuses above.
    {"SizeRounded", [] { return WithCertificateTable(PlainImage(), {WinCertPkcs(Pkcs7WithLengthOneAboveEight())}); },
     EFI_SUCCESS},
    {"ZeroLengthEntry", [] { return WithCertificateTable(PlainImage(), {Bytes(16, 0)}); }, EFI_ACCESS_DENIED},
    {"EntryLongerThanTable",
     [] {
       Bytes image = SbsignedImage();
       Put32(image, Get32(image, SecurityDirectory(image)), 0x7FFFFFFF);
       return image;
     },
     EFI_ACCESS_DENIED},
    {"TableBeyondFile",
     [] {
       Bytes image = SbsignedImage();
       Put32(image, SecurityDirectory(image) + 4, Get32(image, SecurityDirectory(image) + 4) + 8);
       return image;
     },
     EFI_ACCESS_DENIED},
    {"TableNotAtEnd",
     [] {
       Bytes image = SbsignedImage();
       image.resize(image.size() + 8, 0);
       return image;
     },
     EFI_ACCESS_DENIED},
    {"TeImage", [] { return BuildTe({}); }, EFI_ACCESS_DENIED},
    {"Truncated", [] { Bytes b = SbsignedImage(); b.resize(200); return b; }, EFI_ACCESS_DENIED},
};

class CertificateTableTest : public VerifyTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(CertificateTableTest, RootInDb) {
  Bytes image = GetParam().image();
  ASSERT_FALSE(image.empty());
  SetVar(u"db", X509List({"root"}));
  Ready();
  EXPECT_EQ(Verify(image), GetParam().expected);
  EXPECT_TRUE(OnlyVerifyStateOutstanding(platform()));
  EXPECT_EQ(service_.HeldSignatures(), 0u);
}

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Images, CertificateTableTest, ::testing::ValuesIn(kTables),
                         [](const ::testing::TestParamInfo<TableCase>& i) { return std::string(i.param.name); });

// A certificate table its walk does not consume exactly refuses the image even when "db" holds
// its digest: a malformed entry must not hide a revoked signature behind it from "dbx".
TEST_F(VerifyTest, ATableNotConsumedExactlyRefusesEvenADbDigest) {
  struct TableCase {
    const char* name;
    Bytes image;
  } cases[] = {
      {"eight stray bytes after a signature that is not revoked",
       [] {
         Bytes image = WithCertificateTable(PlainImage(), {WinCertPkcs(Pkcs7Of(Kit().SignSbsign(PlainImage(), "stranger")))});
         image.resize(image.size() + 8, 0);
         Put32(image, SecurityDirectory(image) + 4, Get32(image, SecurityDirectory(image) + 4) + 8);
         return image;
       }()},
      {"a zero-length entry before a revoked signature",
       WithCertificateTable(PlainImage(), {Bytes(16, 0), WinCertPkcs(Pkcs7Of(SbsignedImage()))})},
      {"an entry shorter than its header before a revoked signature",
       [] {
         Bytes stub(16, 0);
         Put32(stub, 0, 4);
         Put16(stub, 6, 0x0002);
         return WithCertificateTable(PlainImage(), {stub, WinCertPkcs(Pkcs7Of(SbsignedImage()))});
       }()},
  };
  Ready();
  SetVar(u"dbx", X509List({"inter"}));
  // A path of its own for each load, so that no record is taken for another's duplicate.
  size_t loads = 0;
  auto nextPath = [&] {
    std::u16string name = u"\\load";
    name += static_cast<char16_t>(u'a' + loads++);
    return sim::DevicePathBuilder(usb_->Path()).HardDrive(1, 2048, 1 << 20).File(name).End();
  };
  for (const TableCase& c : cases) {
    SetVar(u"db", DigestList(c.image, "sha256"));
    EXPECT_EQ(VerifyAt(c.image, nextPath()), EFI_ACCESS_DENIED) << c.name;
    // Audit mode accepts it, recording its "db" digest as not authorising it (action 9, not 10).
    SetGlobal(u"AuditMode", 1);
    const size_t before = Records().size();
    EXPECT_EQ(VerifyAt(c.image, nextPath()), EFI_SUCCESS) << c.name;
    const auto records = Records();
    size_t sha256 = 0;
    for (size_t i = before; i < records.size(); ++i)
      if (CompareGuid(&records[i].signatureType, &EFI_CERT_SHA256_GUID)) {
        ++sha256;
        EXPECT_EQ(records[i].action, 9u) << c.name;
      }
    EXPECT_EQ(sha256, 1u) << c.name;
    SetGlobal(u"AuditMode", 0);
  }
  // The same image with a well-formed table is judged by its digest: accepted.
  const Bytes wellFormed = WithCertificateTable(PlainImage(), {WinCertGuid(EFI_CERT_SHA256_GUID, Bytes(40, 1))});
  SetVar(u"db", DigestList(wellFormed, "sha256"));
  EXPECT_EQ(Verify(wellFormed), EFI_SUCCESS);
}

TEST_F(VerifyTest, MalformedImagesAreRefusedWithoutRecordAndAcceptedInAuditMode) {
  Ready();
  EXPECT_EQ(Verify(BuildTe({})), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Records().empty());
  SetGlobal(u"AuditMode", 1);
  EXPECT_EQ(Verify(BuildTe({})), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

// ---- Secure Boot state and the service.

TEST_F(VerifyTest, SecureBootOffAcceptsEverythingUnrecorded) {
  SetGlobal(u"SecureBoot", 0);
  SetVar(u"dbx", DigestList(PlainImage(), "sha256"));
  Ready();
  EXPECT_EQ(Verify(PlainImage()), EFI_SUCCESS);
  EXPECT_EQ(Verify(BuildTe({})), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(service_.HashCalls().empty());
}

TEST_F(VerifyTest, SecureBootOffButAuditModeStillJudges) {
  SetGlobal(u"SecureBoot", 0);
  SetGlobal(u"AuditMode", 1);
  Ready();
  EXPECT_EQ(Verify(PlainImage()), EFI_SUCCESS);
  EXPECT_EQ(Actions(), (std::vector<uint32_t>{9, 9, 9}));
}

TEST_F(VerifyTest, BeforeReadinessNothingIsVerified) {
  SetVar(u"dbx", DigestList(PlainImage(), "sha256"));
  service_.Install();
  EXPECT_EQ(Verify(PlainImage()), EFI_SUCCESS);
  ready_.Install();
  EXPECT_EQ(Verify(PlainImage()), EFI_ACCESS_DENIED);
}

TEST_F(VerifyTest, MissingServiceRefusesEvenInAuditMode) {
  SetGlobal(u"AuditMode", 1);
  Ready(false);
  EXPECT_EQ(Verify(PlainImage()), EFI_ACCESS_DENIED);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action, 13u);
  EXPECT_EQ(records[0].infoSize, 8 + 2 * (std::strlen(kFileText) + 1) + file_.size());
  EXPECT_EQ(records[0].devicePath, file_);
  // Each refusal without a signature adds its own record.
  EXPECT_EQ(Verify(PlainImage()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(VerifyTest, RegisteredOnceAcrossReadinessInstallations) {
  SetVar(u"db", X509List({"root"}));
  Ready();
  ready_.Install();
  ready_.Install();
  EXPECT_EQ(Verify(SbsignedImage()), EFI_SUCCESS);
  size_t algorithmQueries = 0;
  for (const auto& c : service_.Pkcs7Calls()) algorithmQueries += c.operation == 6;
  EXPECT_EQ(algorithmQueries, 1u);
  // Each installation reads the state again.
  SetGlobal(u"SecureBoot", 0);
  ready_.Install();
  EXPECT_EQ(Verify(BuildTe({})), EFI_SUCCESS);
}

TEST_F(VerifyTest, EachDigestComputedOnce) {
  SetVar(u"db", DigestList(SbsignedImage(), "sha256"));
  Ready();
  EXPECT_EQ(Verify(SbsignedImage()), EFI_SUCCESS);
  // The signature's SHA-256 digest is reused; SHA-384 and SHA-512 are still asked of "dbx".
  EXPECT_EQ(HashedAlgorithms().size(), 3u);
  service_.ClearLog();
  SetVar(u"dbx", DigestList(PlainImage(), "sha256"));
  EXPECT_EQ(Verify(PlainImage()), EFI_ACCESS_DENIED);
  ASSERT_EQ(HashedAlgorithms().size(), 1u);  // refused at once: no SHA-384
  EXPECT_TRUE(CompareGuid(&HashedAlgorithms()[0], &EFI_HASH_ALGORITHM_SHA256_GUID));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(CompareGuid(&records[0].signatureType, &EFI_CERT_SHA256_GUID));
  EXPECT_EQ(Hex(records[0].data), Kit().OsslsigncodeDigest(PlainImage(), "sha256"));
}

TEST_F(VerifyTest, UnreadableDbxRevokes) {
  SetVar(u"db", X509List({"root"}));
  SetVar(u"dbx", SignatureList(EFI_CERT_SHA1_GUID, {Bytes(20, 1), Bytes(20, 2), Bytes(20, 3)}));
  Ready();
  platform().Faults().FailAllocationsOfSize(28 + 3 * 36);
  EXPECT_EQ(Verify(SbsignedImage()), EFI_ACCESS_DENIED);
  platform().Faults().Clear();
  EXPECT_EQ(Verify(SbsignedImage()), EFI_SUCCESS);
}

TEST_F(VerifyTest, SignatureListsMadeByEfitools) {
  // cert-to-efi-sig-list for "db", hash-to-efi-sig-list (SHA-256 of the image) for "dbx".
  Bytes image = SbsignedImage();
  ASSERT_EQ(image.size() % 8, 0u);  // hash-to-efi-sig-list pads to 8 bytes before hashing
  WriteFile(Kit().Path("tool.efi"), image);
  ASSERT_EQ(sim::testimages::Shell("cert-to-efi-sig-list " + Kit().Path("root.crt").string() + " " + Kit().Path("db.esl").string()), 0);
  ASSERT_EQ(sim::testimages::Shell("hash-to-efi-sig-list " + Kit().Path("tool.efi").string() + " " + Kit().Path("dbx.esl").string()), 0);
  SetVar(u"db", ReadFile(Kit().Path("db.esl")));
  Ready();
  EXPECT_EQ(Verify(image), EFI_SUCCESS);
  SetVar(u"dbx", ReadFile(Kit().Path("dbx.esl")));
  EXPECT_EQ(Verify(image), EFI_ACCESS_DENIED);
}

// ---- The published "db" authority.

TEST_F(VerifyTest, AuthorityNamesTheAuthorisingEntry) {
  Bytes db = Concat({X509List({"stranger"}), X509List({"inter"})});
  SetVar(u"db", db);
  Ready();
  EXPECT_EQ(Authority(), nullptr);
  ASSERT_EQ(Verify(SbsignedImage()), EFI_SUCCESS);
  ASSERT_NE(Authority(), nullptr);
  const uint32_t firstList = Get32(db, 16);
  EXPECT_EQ(Authority()[0], firstList + 28);  // the second list's EFI_SIGNATURE_DATA
  EXPECT_EQ(Authority()[1], Get32(db, firstList + 24));
}

TEST_F(VerifyTest, AuthorityClearedByDigestAcceptanceAndNotCarriedFromRefusal) {
  const Bytes other = BuildPe({.sections = {Section{Bytes(64, 0x42)}}});
  SetVar(u"db", Concat({X509List({"root"}), DigestList(other, "sha256")}));
  Ready();
  ASSERT_EQ(Verify(SbsignedImage()), EFI_SUCCESS);
  const uint32_t* record = Authority();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record[0], 28u);
  // Accepted by a "db" digest: no certificate authorised it.
  ASSERT_EQ(Verify(other), EFI_SUCCESS);
  EXPECT_EQ(Authority(), record);  // rewritten in place
  EXPECT_EQ(record[0], 0u);
  EXPECT_EQ(record[1], 0u);
  // Signed and authorised by "db", then refused by a "dbx" digest: its authority must not reach
  // the next accepted image.
  SetVar(u"dbx", DigestList(SbsignedImage(), "sha512"));
  ASSERT_EQ(Verify(SbsignedImage()), EFI_ACCESS_DENIED);
  ASSERT_EQ(Verify(other), EFI_SUCCESS);
  EXPECT_EQ(record[0], 0u);
}

TEST_F(VerifyTest, AuthorityNeverWrittenIntoAnotherComponentsTable) {
  uint32_t foreign[2] = {0xAAAA, 0xBBBB};
  platform().AddConfigurationTable(DB_AUTHORITY_RECORD_GUID, foreign);
  SetVar(u"db", X509List({"root"}));
  Ready();
  ASSERT_EQ(Verify(SbsignedImage()), EFI_SUCCESS);
  EXPECT_EQ(foreign[0], 0xAAAAu);
  EXPECT_NE(Authority(), foreign);
  EXPECT_EQ(Authority()[0], 28u);
}

// The service as the driver sees it, failing HashRegions for one algorithm.
struct FailingHash {
  SIGNATURE_VERIFICATION_PROTOCOL protocol;
  SIGNATURE_VERIFICATION_PROTOCOL* inner;
  const EFI_GUID* refused;
};
FailingHash gFailing;
EFI_STATUS EFIAPI FailingReserved(SIGNATURE_VERIFICATION_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FailingPkcs7(SIGNATURE_VERIFICATION_PROTOCOL*, const void* a, UINTN b, const void* c, UINTN d, void** e,
                               UINTN* f, UINT8 g, UINT32 h) {
  return gFailing.inner->Pkcs7Operation(gFailing.inner, a, b, c, d, e, f, g, h);
}
EFI_STATUS EFIAPI FailingHashRegions(SIGNATURE_VERIFICATION_PROTOCOL*, const EFI_GUID* algorithm, UINTN count,
                                     const UINT64* addresses, const UINTN* lengths, UINT8* digest) {
  if (CompareGuid(algorithm, gFailing.refused)) return EFI_DEVICE_ERROR;
  return gFailing.inner->HashRegions(gFailing.inner, algorithm, count, addresses, lengths, digest);
}

TEST_F(VerifyTest, DigestThatCannotBeComputedRefuses) {
  // The signature verifies through "db", but without a SHA-384 digest "dbx" cannot be asked.
  SetVar(u"db", X509List({"root"}));
  gFailing = {{FailingReserved, FailingPkcs7, FailingHashRegions}, service_.Interface(), &EFI_HASH_ALGORITHM_SHA384_GUID};
  platform().InstallProtocol(SIGNATURE_VERIFICATION_PROTOCOL_GUID, &gFailing.protocol);
  ready_.Install();
  EXPECT_EQ(Verify(SbsignedImage()), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Records().empty());  // no digest held after the failure: no refusal record
  EXPECT_EQ(Authority(), nullptr);
  static const EFI_GUID kNone{};
  gFailing.refused = &kNone;
  EXPECT_EQ(Verify(SbsignedImage()), EFI_SUCCESS);
}

TEST_F(VerifyTest, TableOfAnotherComponentIsNotBuiltOn) {
  uint8_t foreign[16] = {5};  // claims five entries it does not have
  platform().AddConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID, foreign);
  SetVar(u"dbx", DigestList(PlainImage(), "sha256"));
  Ready();
  EXPECT_EQ(Verify(PlainImage()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(foreign[0], 5);
}

TEST_F(VerifyTest, SameRefusalRecordedOnce) {
  SetVar(u"dbx", DigestList(PlainImage(), "sha256"));
  Ready();
  EXPECT_EQ(Verify(PlainImage()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(PlainImage()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().size(), 1u);
}

}  // namespace
}  // namespace imageauthtest
