// The OpenSSL signature verification service on its own, with signatures made by sbsign and
// osslsigncode and an Authenticode counter-signature made here with OpenSSL: each operation's
// answer, the certificate lists' layout, and HashRegions against one-shot digests.
#include "sim/services/SignatureVerification.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "sim/platform/PlatformFixture.h"
#include "sim/services/TestImages.h"

namespace sim {
namespace {

using namespace testimages;

SigningKit& Keys() { return StandardKit(); }

// Built once on first use and shared by reference, so signatures made in different calls cover the
// same image bytes and one image digest fits them all.
const Bytes& Image() {
  static const Bytes image = BuildPe({});
  return image;
}

// The signature with an Authenticode counter-signature by `signer` at `when` added to its signer
// information (the counter-signer's certificate embedded too).
Bytes CounterSigned(const Bytes& signature, const std::string& signer, long when) {
  // d2i_PKCS7 moves the pointer it is given past the bytes it parsed, so a local copy is passed.
  const unsigned char* p = signature.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(signature.size()));
  // This is a borrowed pointer into p7. Attributes added to it appear when p7 is encoded again,
  // and it goes away with PKCS7_free(p7), so it is not freed separately.
  PKCS7_SIGNER_INFO* outer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  BIO* certBio = BIO_new_file(Keys().Path(signer + ".crt").c_str(), "r");
  BIO* keyBio = BIO_new_file(Keys().Path(signer + ".key").c_str(), "r");
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  PKCS7_SIGNER_INFO* counter = PKCS7_SIGNER_INFO_new();
  // Fills in the counter-signer's issuer, serial number and digest algorithm and takes its own
  // reference to the key. It has to come before PKCS7_SIGNER_INFO_sign, which signs with that key
  // and digest.
  EXPECT_EQ(PKCS7_SIGNER_INFO_set(counter, cert, key, EVP_sha256()), 1);
  // The three signed attributes must be in place before the signing call, because the signature is
  // made over their encoding. A successful add hands the value to the signer information, so
  // neither the time nor the digest string is freed below.
  PKCS7_add_signed_attribute(counter, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
  // This attribute carries the time that op 16 is expected to report. 1577836799, as the tests
  // pass it, is 2019-12-31 23:59:59 UTC.
  PKCS7_add_signed_attribute(counter, NID_pkcs9_signingTime, V_ASN1_UTCTIME, ASN1_UTCTIME_set(nullptr, when));
  unsigned char md[32];
  unsigned int mdLen = 0;
  // A counter-signature vouches for the outer signature, not for the image: its message digest is
  // taken over the outer signer's encrypted digest. The hash must be the SHA-256 named in
  // PKCS7_SIGNER_INFO_set.
  EVP_Digest(outer->enc_digest->data, outer->enc_digest->length, md, &mdLen, EVP_sha256(), nullptr);
  ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(digest, md, static_cast<int>(mdLen));
  PKCS7_add_signed_attribute(counter, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest);
  EXPECT_EQ(PKCS7_SIGNER_INFO_sign(counter), 1);
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free later.
  int derLen = i2d_PKCS7_SIGNER_INFO(counter, &der);
  // An attribute value of type V_ASN1_SEQUENCE holds the complete DER encoding, tag and length
  // included, so the signed counter-signer information is serialised first and wrapped as a
  // string. ASN1_STRING_set copies the bytes, so der stays ours to free, while seq passes to the
  // attribute.
  ASN1_STRING* seq = ASN1_STRING_new();
  ASN1_STRING_set(seq, der, derLen);
  // Added as an unsigned attribute, which the outer signature does not cover. The outer signature
  // therefore stays valid although its signer information grows.
  PKCS7_add_attribute(outer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, seq);
  // Embeds the counter-signer so that a chain can be built from it. The call takes its own
  // reference, which is why cert is still freed below.
  PKCS7_add_certificate(p7, cert);
  unsigned char* out = nullptr;
  int outLen = i2d_PKCS7(p7, &out);
  Bytes result(out, out + outLen);
  OPENSSL_free(out);
  OPENSSL_free(der);
  PKCS7_SIGNER_INFO_free(counter);
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(certBio);
  BIO_free(keyBio);
  PKCS7_free(p7);
  return result;
}

// Wraps the raw protocol call for the tests. GoogleTest builds a new fixture for each test, so
// held signatures, kept parses and the call log of one test do not reach the next.
class SignatureServiceTest : public PlatformTest {
 protected:
  // Without size and data, the digest goes in through the in/out pair, as op 1 needs. A caller
  // that wants a result passes its own: size receives the op 16 time, and data with size receives
  // an op 17 or 18 list. An empty cert becomes a null pointer with size 0.
  EFI_STATUS Op(const Bytes& signature, Pkcs7Op op, const Bytes& cert = {}, const Bytes& digest = {},
                UINTN* size = nullptr, void** data = nullptr) {
    void* d = const_cast<uint8_t*>(digest.data());
    UINTN s = digest.size();
    EFI_STATUS status = service_.Interface()->Pkcs7Operation(service_.Interface(), signature.data(), signature.size(),
                                                             cert.empty() ? nullptr : cert.data(), cert.size(),
                                                             data ? data : &d, size ? size : &s, static_cast<UINT8>(op), 3);
    return status;
  }
  int Algorithm(const Bytes& signature) {
    // The preset lies outside the valid indexes 0 to 3, so a call that reports success without
    // writing an index returns 238 and fails the comparison, while an error status returns -1.
    uint8_t index = 0xEE;
    void* out = &index;
    UINTN size = 0;
    EFI_STATUS s = service_.Interface()->Pkcs7Operation(service_.Interface(), signature.data(), signature.size(),
                                                        nullptr, 0, &out, &size, 6, 1);
    return EFI_ERROR(s) ? -1 : index;
  }
  // The DER certificates of an op-17 or op-18 list.
  std::vector<Bytes> List(const Bytes& signature, Pkcs7Op op) {
    void* list = nullptr;
    UINTN size = 0;
    EXPECT_EQ(Op(signature, op, {}, {}, &size, &list), EFI_SUCCESS);
    std::vector<Bytes> out;
    // Success with a null list stands for no certificates, giving an empty vector with nothing to
    // free.
    if (list == nullptr) return out;
    const auto* b = static_cast<const uint8_t*>(list);
    // The layout is one count byte, then 12 bytes per certificate (a 4-byte length and an 8-byte
    // address), then the certificates themselves. Two certificates of 800 and 700 bytes must give
    // 1 + 24 + 1500 = 1525, so the certificates have to be counted in the same buffer, without
    // padding.
    EXPECT_EQ(size, 1 + b[0] * 12 + [&] {
      size_t total = 0;
      for (int i = 0; i < b[0]; ++i) total += Get32(Bytes(b + 1 + 12 * i, b + 5 + 12 * i), 0);
      return total;
    }());
    for (int i = 0; i < b[0]; ++i) {
      uint32_t length;
      uint64_t address;
      // The entries are packed behind a single byte and so are not aligned; memcpy reads them
      // without a misaligned access. For i = 1 the length is at offset 13 and the address at
      // offset 17.
      std::memcpy(&length, b + 1 + 12 * i, 4);
      std::memcpy(&address, b + 5 + 12 * i, 8);
      const auto* c = reinterpret_cast<const uint8_t*>(address);
      // The bytes are copied out here because the list is freed before the function returns.
      out.emplace_back(c, c + length);
    }
    // The list is pool memory that belongs to the caller. Leaving it allocated would break the
    // tests that end with NothingOutstanding.
    platform().BootServices()->FreePool(list);
    return out;
  }
  // Takes the expected image digest from osslsigncode, so it does not depend on the service under
  // test. The hex text is turned into bytes two digits at a time: "0a1f" becomes 0x0a, 0x1f.
  Bytes Sha(const Bytes& image, const char* hash) {
    std::string hex = Keys().OsslsigncodeDigest(image, hash);
    Bytes out;
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }

  // As a member of the derived fixture it is constructed after the PlatformTest base and destroyed
  // before it, so the platform outlives the service that refers to it.
  SignatureVerificationService service_{platform()};
};

TEST_F(SignatureServiceTest, DigestAlgorithmOfEachHash) {
  const char* hashes[] = {"sha1", "sha256", "sha384", "sha512"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Algorithm(Signatures(Keys().SignOsslsigncode(Image(), "leaf", hashes[i])).at(0)), i) << hashes[i];
  // Forty bytes of 0x30 read as a SEQUENCE claiming 48 bytes of content where 38 remain, so the
  // parse must fail.
  EXPECT_EQ(Algorithm(Bytes(40, 0x30)), -1);
}

TEST_F(SignatureServiceTest, VerifyAgainstAnchorAndDigest) {
  // The root is left out of the signature and must come from the database entry. If signing yields
  // no signature, at(0) throws and the test fails here.
  Bytes sig = Signatures(Keys().SignSbsign(Image(), "leaf", {"inter"})).at(0);
  Bytes digest = Sha(Image(), "sha256");
  for (const char* anchor : {"root", "inter", "leaf"})
    EXPECT_EQ(Op(sig, Pkcs7Op::VerifyDb, Keys().Der(anchor), digest), EFI_SUCCESS) << anchor;
  EXPECT_TRUE(EFI_ERROR(Op(sig, Pkcs7Op::VerifyDb, Keys().Der("stranger"), digest)));
  Bytes other = digest;
  // One flipped bit leaves the signature itself valid, so the refusal must come from comparing the
  // digests.
  other[0] ^= 1;
  EXPECT_TRUE(EFI_ERROR(Op(sig, Pkcs7Op::VerifyDb, Keys().Der("root"), other)));
  // Here the outer SEQUENCE of 48 bytes fits into the 100, but the one nested in it again claims
  // 48 bytes where 46 are left.
  EXPECT_TRUE(EFI_ERROR(Op(sig, Pkcs7Op::VerifyDb, Bytes(100, 0x30), digest)));  // not a certificate
  // Without the intermediate embedded, the root cannot be reached.
  Bytes alone = Signatures(Keys().SignSbsign(Image(), "leaf")).at(0);
  EXPECT_TRUE(EFI_ERROR(Op(alone, Pkcs7Op::VerifyDb, Keys().Der("root"), digest)));
  // The intermediate issued the leaf directly, so as an anchor it needs no embedded certificate to
  // reach the signer.
  EXPECT_EQ(Op(alone, Pkcs7Op::VerifyDb, Keys().Der("inter"), digest), EFI_SUCCESS);
}

TEST_F(SignatureServiceTest, DbxEntriesMatchTheChain) {
  Bytes sig = Signatures(Keys().SignSbsign(Image(), "leaf", {"inter"})).at(0);
  EXPECT_EQ(Op(sig, Pkcs7Op::MatchDbx, Keys().Der("root")), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(Op(sig, Pkcs7Op::MatchDbx, Keys().Der("stranger"))));
  for (int bits : {256, 384, 512})
    for (const char* cert : {"leaf", "inter"}) {
      Bytes entry = Keys().TbsHash(cert, bits);
      // The 16 added bytes bring the hashes to 48, 64 and 80 bytes, the sizes that tell the entry
      // kinds apart. A bare SHA-384 hash, at 48 bytes, would have the size of a SHA-256 entry.
      entry.resize(entry.size() + 16, 0);  // the revocation time follows
      EXPECT_EQ(Op(sig, Pkcs7Op::MatchDbx, entry), EFI_SUCCESS) << cert << " " << bits;
      entry[0] ^= 1;
      EXPECT_TRUE(EFI_ERROR(Op(sig, Pkcs7Op::MatchDbx, entry))) << cert << " " << bits;
    }
}

TEST_F(SignatureServiceTest, CertificateListsSignerFirst) {
  // The stranger is embedded but has no part in the leaf's chain, so it must move to the op 18
  // list. The root is not embedded, and the expected chain ends at the intermediate.
  Bytes sig = Signatures(Keys().SignOsslsigncode(Image(), "leaf", "sha256", {"inter", "stranger"})).at(0);
  EXPECT_EQ(List(sig, Pkcs7Op::SignerChain), (std::vector<Bytes>{Keys().Der("leaf"), Keys().Der("inter")}));
  EXPECT_EQ(List(sig, Pkcs7Op::OtherCertificates), (std::vector<Bytes>{Keys().Der("stranger")}));
  EXPECT_TRUE(NothingOutstanding(platform()));
}

TEST_F(SignatureServiceTest, Rfc3161TimeStamp) {
  Bytes sig = Signatures(Keys().SignOsslsigncode(Image(), "leaf", "sha256", {"inter"}, "tsa", 1577836799)).at(0);
  UINTN time = 0;
  EXPECT_EQ(Op(sig, Pkcs7Op::TimeStamp, Keys().Der("tsaroot"), {}, &time), EFI_SUCCESS);
  EXPECT_EQ(time, 1577836799u);
  EXPECT_EQ(Op(sig, Pkcs7Op::TimeStamp, Keys().Der("tsa"), {}, &time), EFI_SUCCESS);
  // The root anchors the image signer but not the time stamp authority: a time stamp is judged by
  // its own chain.
  EXPECT_TRUE(EFI_ERROR(Op(sig, Pkcs7Op::TimeStamp, Keys().Der("root"), {}, &time)));
  Bytes unstamped = Signatures(Keys().SignOsslsigncode(Image(), "leaf", "sha256", {"inter"})).at(0);
  EXPECT_TRUE(EFI_ERROR(Op(unstamped, Pkcs7Op::TimeStamp, Keys().Der("tsaroot"), {}, &time)));
}

TEST_F(SignatureServiceTest, AuthenticodeCounterSignature) {
  Bytes sig = CounterSigned(Signatures(Keys().SignSbsign(Image(), "leaf", {"inter"})).at(0), "tsa", 1577836799);
  UINTN time = 0;
  EXPECT_EQ(Op(sig, Pkcs7Op::TimeStamp, Keys().Der("tsaroot"), {}, &time), EFI_SUCCESS);
  EXPECT_EQ(time, 1577836799u);
  EXPECT_TRUE(EFI_ERROR(Op(sig, Pkcs7Op::TimeStamp, Keys().Der("stranger"), {}, &time)));
  // The outer signature still verifies, and the counter-signer is not part of its chain.
  EXPECT_EQ(Op(sig, Pkcs7Op::VerifyDb, Keys().Der("root"), Sha(Image(), "sha256")), EFI_SUCCESS);
  // The intermediate belongs to the signer's chain, so the certificate that CounterSigned embedded
  // is the single one left over.
  EXPECT_EQ(List(sig, Pkcs7Op::OtherCertificates), (std::vector<Bytes>{Keys().Der("tsa")}));
  // A counter-signature over other bytes is no time stamp.
  Bytes other = Signatures(Keys().SignSbsign(BuildPe({.sections = {Section{Bytes(64, 1)}}}), "leaf", {"inter"})).at(0);
  Bytes forged = CounterSigned(other, "tsa", 1577836799);
  // Graft the forged counter-signature's attribute onto the real signature by swapping the
  // outer signatures: the counter-signature now covers the wrong encrypted digest.
  const unsigned char* p = forged.data();
  PKCS7* f = d2i_PKCS7(nullptr, &p, static_cast<long>(forged.size()));
  const unsigned char* q = sig.data();
  PKCS7* s = d2i_PKCS7(nullptr, &q, static_cast<long>(sig.size()));
  PKCS7_SIGNER_INFO* fs = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(f), 0);
  PKCS7_SIGNER_INFO* ss = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(s), 0);
  // Exchanging the two pointers also exchanges ownership, so both PKCS7_free calls below remain
  // correct. The real signature already embeds the counter-signer's certificate, so the time stamp
  // must fail because of the digest and not for want of a certificate.
  std::swap(fs->unauth_attr, ss->unauth_attr);
  unsigned char* out = nullptr;
  int len = i2d_PKCS7(s, &out);
  Bytes grafted(out, out + len);
  OPENSSL_free(out);
  PKCS7_free(f);
  PKCS7_free(s);
  EXPECT_TRUE(EFI_ERROR(Op(grafted, Pkcs7Op::TimeStamp, Keys().Der("tsaroot"), {}, &time)));
}

// What a held signature keeps (its own verification, TBS hashes, time stamps) must not make one
// entry's answer another's: entries that fail and entries that pass, asked in turn of one
// signature before its release, each get their own answer.
TEST_F(SignatureServiceTest, AnswersPerEntryWhileTheSignatureIsHeld) {
  const Bytes digest = Sha(Image(), "sha256");
  const Bytes stamped =
      Signatures(Keys().SignOsslsigncode(Image(), "leaf", "sha256", {"inter"}, "tsa", 1577836799)).at(0);
  const Bytes countered = CounterSigned(Signatures(Keys().SignSbsign(Image(), "leaf", {"inter"})).at(0), "tsa", 1577836799);
  // Builds a hash entry for the database. The wrong variant flips a bit in byte 5, inside the
  // hash, and keeps the entry's size, so it is still taken as the same kind of entry.
  auto tbs = [](const char* cert, int bits, bool right) {
    Bytes entry = Keys().TbsHash(cert, bits);
    if (!right) entry[5] ^= 0x40;
    entry.resize(entry.size() + 16, 0);
    return entry;
  };
  struct Ask {
    Pkcs7Op op;
    Bytes entry;
    bool passes;
  };
  // Failing and passing entries alternate, also across hash sizes, so a remembered pass or failure
  // that ignored the entry would show up in the next answer.
  const Ask asks[] = {
      {Pkcs7Op::VerifyDb, Keys().Der("stranger"), false}, {Pkcs7Op::VerifyDb, Keys().Der("root"), true},
      {Pkcs7Op::VerifyDb, Keys().Der("stranger"), false}, {Pkcs7Op::VerifyDb, Keys().Der("inter"), true},
      {Pkcs7Op::MatchDbx, tbs("leaf", 256, false), false}, {Pkcs7Op::MatchDbx, tbs("leaf", 384, true), true},
      {Pkcs7Op::MatchDbx, tbs("inter", 256, false), false}, {Pkcs7Op::MatchDbx, tbs("inter", 256, true), true},
      {Pkcs7Op::MatchDbx, tbs("leaf", 384, false), false}, {Pkcs7Op::MatchDbx, tbs("leaf", 512, true), true},
      {Pkcs7Op::TimeStamp, Keys().Der("root"), false},    {Pkcs7Op::TimeStamp, Keys().Der("tsaroot"), true},
      {Pkcs7Op::TimeStamp, Keys().Der("stranger"), false}, {Pkcs7Op::TimeStamp, Keys().Der("tsa"), true},
  };
  // One signature carries an RFC 3161 token and the other a counter-signature. Both cover the same
  // image, so the same questions and the same digest must get the same answers.
  for (const Bytes* sig : {&stamped, &countered}) {
    for (const Ask& a : asks) {
      UINTN time = 0;
      EFI_STATUS status = a.op == Pkcs7Op::TimeStamp ? Op(*sig, a.op, a.entry, {}, &time) : Op(*sig, a.op, a.entry, digest);
      EXPECT_EQ(status == EFI_SUCCESS, a.passes) << static_cast<int>(a.op) << " entry of " << a.entry.size() << " bytes";
      if (a.op == Pkcs7Op::TimeStamp && a.passes) EXPECT_EQ(time, 1577836799u);
    }
    // All fourteen questions must have shared one held parse. The release that follows keeps the
    // count at 1 for the second signature too.
    EXPECT_EQ(service_.HeldSignatures(), 1u);
    EXPECT_EQ(Op(*sig, Pkcs7Op::Release), EFI_SUCCESS);
  }
  // A digest that is not the signed one fails op 1 even after the signature verified.
  Bytes other = digest;
  other[3] ^= 1;
  EXPECT_EQ(Op(stamped, Pkcs7Op::VerifyDb, Keys().Der("root"), digest), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(Op(stamped, Pkcs7Op::VerifyDb, Keys().Der("root"), other)));
}

TEST_F(SignatureServiceTest, ReleaseForgetsTheSignature) {
  Bytes sig = Signatures(Keys().SignSbsign(Image(), "leaf")).at(0);
  EXPECT_EQ(Algorithm(sig), 1);
  EXPECT_EQ(service_.HeldSignatures(), 1u);
  EXPECT_EQ(Op(sig, Pkcs7Op::Release), EFI_SUCCESS);
  EXPECT_EQ(service_.HeldSignatures(), 0u);
  // Other bytes at the same address and size are another signature, not the one parsed before.
  Bytes buffer = sig;
  // Makes the service hold a parse for this address and size before the bytes change underneath
  // it.
  EXPECT_EQ(Algorithm(buffer), 1);
  // Overwrites the outer SEQUENCE tag, so the bytes no longer parse. Address and size stay the
  // same, so a lookup by those alone would wrongly return index 1 again.
  buffer[0] = 0;
  EXPECT_EQ(Algorithm(buffer), -1);
}

// Every answer a service gives about a signature, in order, ending with its release: statuses,
// the op-16 time and the op-17/18 lists' certificates.
std::vector<std::string> Answers(Platform& platform, SignatureVerificationService& service, const Bytes& signature,
                                 const Bytes& digest) {
  SIGNATURE_VERIFICATION_PROTOCOL* svc = service.Interface();
  std::vector<std::string> out;
  // Asks one operation and records its status with whatever it returned, for example "16:0 time
  // 1577836799". The data is copied first because the service may write through the pointer, as op
  // 6 does with its index.
  auto ask = [&](Pkcs7Op op, const Bytes& entry, const Bytes& data) {
    Bytes d = data;
    void* p = d.data();
    UINTN size = d.size();
    EFI_STATUS s = svc->Pkcs7Operation(svc, signature.data(), signature.size(), entry.empty() ? nullptr : entry.data(),
                                       entry.size(), &p, &size, static_cast<UINT8>(op), 3);
    std::string answer = std::to_string(static_cast<int>(op)) + ":" + std::to_string(s);
    if (op == Pkcs7Op::DigestAlgorithm && !EFI_ERROR(s)) answer += " index " + std::to_string(d[0]);
    if (op == Pkcs7Op::TimeStamp && !EFI_ERROR(s)) answer += " time " + std::to_string(size);
    if ((op == Pkcs7Op::SignerChain || op == Pkcs7Op::OtherCertificates) && !EFI_ERROR(s) && p != nullptr) {
      // The certificates' bytes, as a short digest to keep a failure readable.
      const auto* list = static_cast<const uint8_t*>(p);
      // The hash starts behind the header because the header contains addresses, which differ
      // between otherwise equal answers. For two certificates that skips 25 bytes.
      const size_t header = 1 + 12 * static_cast<size_t>(list[0]);
      unsigned char h[32];
      unsigned int len = 0;
      EVP_Digest(list + header, size - header, h, &len, EVP_sha256(), nullptr);
      // Eight bytes give 16 hex digits plus the terminator. Each snprintf writes two digits and a
      // terminator that the next one overwrites.
      char hex[17];
      for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", h[i]);
      answer += " list of " + std::to_string(list[0]) + ", " + std::to_string(size - header) + " bytes, " + hex;
      platform.BootServices()->FreePool(p);
    }
    out.push_back(answer);
  };
  Bytes tbs = Keys().TbsHash("leaf", 256);
  tbs.resize(tbs.size() + 16, 0);
  // The order is fixed: KeptSignaturesAnswerAsFreshOnes picks answers 2, 4 and 6 by position,
  // which are the root verification, the TBS hash match and the time stamp.
  ask(Pkcs7Op::DigestAlgorithm, {}, Bytes(1, 0xEE));
  ask(Pkcs7Op::VerifyDb, Keys().Der("stranger"), digest);
  ask(Pkcs7Op::VerifyDb, Keys().Der("root"), digest);
  ask(Pkcs7Op::VerifyDb, Bytes(100, 0x30), digest);
  ask(Pkcs7Op::MatchDbx, tbs, {});
  ask(Pkcs7Op::MatchDbx, Keys().Der("inter"), {});
  ask(Pkcs7Op::TimeStamp, Keys().Der("tsaroot"), {});
  ask(Pkcs7Op::SignerChain, {}, {});
  ask(Pkcs7Op::OtherCertificates, {}, {});
  // Must stay last: it ends the verification, so the caller finds no signature held and the next
  // round starts from the kept parse or from a new one.
  ask(Pkcs7Op::Release, {}, {});
  return out;
}

// Signatures parsed before are kept by their bytes after op 0: a service that has seen many
// signatures, and sees them again at other addresses, answers as a service seeing each one for
// the first time. The variants (a byte changed here and there, cut short) are more than the
// service keeps, and differ from the originals only slightly, as fuzzed images do.
TEST_F(SignatureServiceTest, KeptSignaturesAnswerAsFreshOnes) {
  const Bytes digest = Sha(Image(), "sha256");
  const Bytes stamped =
      Signatures(Keys().SignOsslsigncode(Image(), "leaf", "sha256", {"inter", "stranger"}, "tsa", 1577836799)).at(0);
  const Bytes countered = CounterSigned(Signatures(Keys().SignSbsign(Image(), "leaf", {"inter"})).at(0), "tsa", 1577836799);
  std::vector<Bytes> variants = {stamped, countered, Signatures(Keys().SignSbsign(Image(), "leaf")).at(0)};
  for (size_t i = 1; i <= 40; ++i) {
    Bytes v = i % 2 ? stamped : countered;
    // Spreads the changed byte evenly over the signature without touching its first byte or
    // running past the end. For 4100 bytes, i = 1 changes offset 100 and i = 40 offset 4000. Odd
    // values of i alter the RFC 3161 signature, even ones the counter-signed one.
    v[i * v.size() / 41] ^= 0x01;
    variants.push_back(v);
  }
  variants.push_back(Bytes(stamped.begin(), stamped.end() - 1));
  variants.push_back(Bytes(stamped.begin(), stamped.begin() + stamped.size() / 2));

  std::vector<std::vector<std::string>> fresh;
  std::set<std::string> kinds;  // the answers seen, so that the variants are known to differ
  for (const Bytes& v : variants) {
    // A new service for each variant has nothing kept from earlier ones, which makes its answers
    // the reference for the shared service_ below.
    SignatureVerificationService first(platform());
    fresh.push_back(Answers(platform(), first, v, digest));
    kinds.insert(fresh.back()[2] + fresh.back()[4] + fresh.back()[6]);
  }
  // Guards the test itself: if all 45 variants failed alike, the comparisons below would pass even
  // for a service that mixed signatures up.
  EXPECT_GE(kinds.size(), 3u) << "the variants should not all be answered alike";
  // The first round brings in each variant as new bytes; the second returns to them after more
  // signatures than the service keeps, so dropped entries are covered as well.
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < variants.size(); ++i) {
      const Bytes copy = variants[i];  // another address each time
      EXPECT_EQ(Answers(platform(), service_, copy, digest), fresh[i]) << "variant " << i << " round " << round;
      EXPECT_EQ(service_.HeldSignatures(), 0u);
      // The same bytes again straight after their release.
      EXPECT_EQ(Answers(platform(), service_, copy, digest), fresh[i]) << "variant " << i << " again";
    }
  EXPECT_TRUE(NothingOutstanding(platform()));
}

TEST_F(SignatureServiceTest, HashRegionsEqualsOneShotDigests) {
  Bytes data(1000);
  // The pattern makes the regions differ: the first starts with 0 and the second with 600 * 7 mod
  // 256 = 104. Hashing them in the wrong order, or from a wrong offset, changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const UINT64 addresses[] = {reinterpret_cast<UINT64>(data.data()), reinterpret_cast<UINT64>(data.data() + 600)};
  // The regions are bytes 0 to 99 and 600 to 999. The 500 bytes between them must not enter the
  // hash, and joined leaves them out in the same way.
  const UINTN lengths[] = {100, 400};
  Bytes joined(data.begin(), data.begin() + 100);
  joined.insert(joined.end(), data.begin() + 600, data.end());
  struct {
    const EFI_GUID* guid;
    const EVP_MD* md;
  } algorithms[] = {{&EFI_HASH_ALGORITHM_SHA1_GUID, EVP_sha1()},
                    {&EFI_HASH_ALGORITHM_SHA256_GUID, EVP_sha256()},
                    {&EFI_HASH_ALGORITHM_SHA384_GUID, EVP_sha384()},
                    {&EFI_HASH_ALGORITHM_SHA512_GUID, EVP_sha512()}};
  for (const auto& a : algorithms) {
    UINT8 digest[64] = {};
    ASSERT_EQ(service_.Interface()->HashRegions(service_.Interface(), a.guid, 2, addresses, lengths, digest), EFI_SUCCESS);
    unsigned char expected[64];
    unsigned int len = 0;
    EVP_Digest(joined.data(), joined.size(), expected, &len, a.md, nullptr);
    // Compares just the algorithm's own length, from 20 bytes for SHA-1 to the full 64 for
    // SHA-512.
    EXPECT_EQ(Bytes(digest, digest + len), Bytes(expected, expected + len));
  }
  UINT8 digest[64];
  const EFI_GUID md5 = {0x0AF7C79C, 0x65B5, 0x4319, {0xB0, 0xAE, 0x44, 0xEC, 0x48, 0x4E, 0x4A, 0xD7}};
  // A GUID other than the four above must be refused with a status instead of being hashed with
  // some default.
  EXPECT_EQ(service_.Interface()->HashRegions(service_.Interface(), &md5, 2, addresses, lengths, digest), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace sim
