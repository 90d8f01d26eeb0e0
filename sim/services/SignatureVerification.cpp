#include "sim/services/SignatureVerification.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include "sim/platform/Platform.h"

namespace sim {

namespace {

// Kept in dotted form because OBJ_obj2txt is called with a last argument of 1, which gives numbers
// even for objects that have a name.
constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kRfc3161TimeStamp = "1.3.6.1.4.1.311.3.3.1";
// Bounds the issuers added after the signer, so a chain holds at most 17 certificates.
constexpr int kMaxChain = 16;

// The provider's SHA digests, fetched once for the process: a digest named by EVP_sha256() and
// the like is looked up in the provider again at every initialisation.
struct FetchedDigests {
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
};
const FetchedDigests& Digests() {
  static const FetchedDigests digests;
  return digests;
}

const EVP_MD* DigestOfGuid(const EFI_GUID& g) {
  if (CompareGuid(&g, &EFI_HASH_ALGORITHM_SHA1_GUID)) return Digests().sha1;
  if (CompareGuid(&g, &EFI_HASH_ALGORITHM_SHA256_GUID)) return Digests().sha256;
  if (CompareGuid(&g, &EFI_HASH_ALGORITHM_SHA384_GUID)) return Digests().sha384;
  if (CompareGuid(&g, &EFI_HASH_ALGORITHM_SHA512_GUID)) return Digests().sha512;
  return nullptr;
}

struct Pkcs7Deleter {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
// Orders byte strings, a kept vector against the bytes handed in without copying them.
struct BytesLess {
  using is_transparent = void;
  bool operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
    const size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Deleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Empty when OpenSSL fails. The buffer starts at the digest's nominal size and is cut to the
// length actually written.
std::optional<std::vector<uint8_t>> Digest(const EVP_MD* md, const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(EVP_MD_get_size(md));
  unsigned int len = 0;
  if (EVP_Digest(data, size, out.data(), &len, md, nullptr) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

// A time stamp on a signature (one value of its RFC 3161 or counter-signature attribute) and
// what can be known of it without a "dbt" entry: whether it verifies, and when it was made.
struct TimeStampCheck {
  // Moving a TimeStampCheck moves only this pointer, not the PKCS7 it owns, so signer and certs
  // stay valid as the vector of stamps grows.
  Pkcs7Ptr token;                  // an RFC 3161 token (owns signer and certs then)
  X509* signer = nullptr;          // the time-stamping certificate
  STACK_OF(X509)* certs = nullptr;  // where its chain is looked for
  std::optional<int64_t> time;     // the signing time, when the stamp itself verifies
};

// An Authenticode signature, parsed once and kept until op 0, with the answers that depend on
// it alone worked out at their first question and kept as long (the database entry each
// operation names is judged per call).
struct Signature {
  // Find compares this copy with the caller's memory to notice that a buffer now holds another
  // signature.
  std::vector<uint8_t> bytes;  // the signature as handed in
  Pkcs7Ptr p7;
  std::vector<uint8_t> content;  // the SpcIndirectDataContent's contents octets (what is signed)
  int digestNid = NID_undef;
  std::vector<uint8_t> digest;  // the image digest it signs
  X509* signer = nullptr;       // owned by p7
  std::vector<X509*> chain;     // signer first, owned by p7

  // Unset means the question has not been asked yet; a stored false is an answer and is not worked
  // out again.
  std::optional<bool> verifies;  // the signature over the content, with the signer's key
  // Keyed by certificate address, which is stable while p7 lives. An empty value records a failed
  // computation.
  std::map<std::pair<const X509*, const EVP_MD*>, std::optional<std::vector<uint8_t>>> tbsHashes;
  std::optional<std::vector<TimeStampCheck>> stamps;  // in attribute and value order
};

// Reads the structure only and verifies no signature. The result is null unless the data is signed
// PKCS#7 with the expected content type, a readable digest and exactly one signer whose
// certificate is embedded.
std::unique_ptr<Signature> ParseSignature(const uint8_t* data, size_t size) {
  // The upper bound of 1 GiB keeps later casts of the size to long and int in range.
  if (data == nullptr || size == 0 || size > (1u << 30)) return nullptr;
  auto sig = std::make_unique<Signature>();
  sig->bytes.assign(data, data + size);
  const unsigned char* p = data;
  // The decoder moves p forward, hence the separate pointer. Bytes left after the structure do not
  // fail the parse, unlike in ParseCertificate.
  sig->p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  if (!sig->p7 || !PKCS7_type_is_signed(sig->p7.get())) return nullptr;
  PKCS7_SIGNED* sd = sig->p7->d.sign;
  if (sd == nullptr || sd->contents == nullptr || sd->contents->type == nullptr) return nullptr;
  char oid[80];
  if (OBJ_obj2txt(oid, sizeof oid, sd->contents->type, 1) <= 0 || std::strcmp(oid, kSpcIndirectData) != 0)
    return nullptr;
  // OpenSSL has no dedicated field for this content type, so the value sits in the generic one as
  // an ASN1_TYPE, with its sequence stored as the whole encoding, tag and length included.
  ASN1_TYPE* other = sd->contents->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr) return nullptr;
  const unsigned char* der = other->value.sequence->data;
  const long derLen = other->value.sequence->length;

  // The signed bytes are the contents octets of the SEQUENCE, without its tag and length.
  const unsigned char* body = der;
  long bodyLen = 0;
  int tag = 0, cls = 0;
  // Moves body past the header and sets bodyLen; bit 0x80 of the result reports an error. For the
  // bytes 30 03 AA BB CC, body becomes der + 2 and bodyLen 3, so the content is AA BB CC.
  if (ASN1_get_object(&body, &bodyLen, &tag, &cls, derLen) & 0x80) return nullptr;
  if (body + bodyLen > der + derLen) return nullptr;
  sig->content.assign(body, body + bodyLen);

  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
  const unsigned char* q = der;
  STACK_OF(ASN1_TYPE)* fields = d2i_ASN1_SEQUENCE_ANY(nullptr, &q, derLen);
  if (fields == nullptr) return nullptr;
  bool ok = false;
  if (sk_ASN1_TYPE_num(fields) == 2) {
    ASN1_TYPE* di = sk_ASN1_TYPE_value(fields, 1);
    if (di->type == V_ASN1_SEQUENCE) {
      const unsigned char* r = di->value.sequence->data;
      // X509_SIG has the same shape as DigestInfo, an algorithm followed by an octet string, so
      // its decoder serves here.
      X509_SIG* digestInfo = d2i_X509_SIG(nullptr, &r, di->value.sequence->length);
      if (digestInfo != nullptr) {
        const X509_ALGOR* alg = nullptr;
        const ASN1_OCTET_STRING* digest = nullptr;
        X509_SIG_get0(digestInfo, &alg, &digest);
        // An algorithm OpenSSL does not know gives NID_undef and does not fail the parse; the
        // DigestAlgorithm operation reports it later.
        sig->digestNid = OBJ_obj2nid(alg->algorithm);
        // Copied because the pointers from X509_SIG_get0 belong to digestInfo, which is freed
        // next.
        sig->digest.assign(digest->data, digest->data + digest->length);
        X509_SIG_free(digestInfo);
        ok = true;
      }
    }
  }
  // Freed before ok is tested, so success and failure both release the fields.
  sk_ASN1_TYPE_pop_free(fields, ASN1_TYPE_free);
  if (!ok) return nullptr;

  // The returned stack is new but its certificates are borrowed from p7, so only the stack itself
  // is freed below.
  STACK_OF(X509)* signers = PKCS7_get0_signers(sig->p7.get(), nullptr, 0);
  if (signers == nullptr) return nullptr;
  if (sk_X509_num(signers) == 1) sig->signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);
  if (sig->signer == nullptr) return nullptr;

  // The signer's chain through the embedded certificates.
  STACK_OF(X509)* certs = sd->cert;
  sig->chain.push_back(sig->signer);
  X509* current = sig->signer;
  for (int depth = 0; depth < kMaxChain; ++depth) {
    // X509_check_issued compares names and key identifiers without verifying a signature. The
    // chain built here serves hash matching and listing, while VerifyDb goes through ChainsTo.
    if (X509_check_issued(current, current) == X509_V_OK) break;  // self-signed
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      X509* c = sk_X509_value(certs, i);
      if (c != current && X509_check_issued(c, current) == X509_V_OK) {
        issuer = c;
        break;
      }
    }
    if (issuer == nullptr) break;
    // Two certificates that name each other as issuer would otherwise alternate until the depth
    // limit. X509_cmp compares contents, so a second copy of a certificate also counts as seen.
    bool seen = false;
    for (X509* x : sig->chain) seen |= X509_cmp(x, issuer) == 0;
    if (seen) break;
    sig->chain.push_back(issuer);
    current = issuer;
  }
  return sig;
}

X509Ptr ParseCertificate(const void* data, size_t size) {
  if (data == nullptr || size == 0 || size > (1u << 24)) return nullptr;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (cert && p != static_cast<const unsigned char*>(data) + size) return nullptr;  // trailing bytes
  return cert;
}

// True when `leaf` chains, through `untrusted`, to `anchor` (which may be the leaf itself or an
// intermediate). Validity periods and key usage are not judged.
bool ChainsTo(X509* leaf, STACK_OF(X509)* untrusted, X509* anchor) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  // The short-circuit order covers failed allocations, and both free calls below accept null. The
  // anchor is the only certificate in the store, so no other root can end the chain.
  if (store && ctx && X509_STORE_add_cert(store, anchor) == 1 &&
      X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1) {
    // Must follow the init call, which resets the parameters. Partial chains let an intermediate
    // or the leaf itself act as the anchor, where OpenSSL would otherwise insist on a self-signed
    // root.
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
    // Errors give zero or a negative value, so only 1 counts as success.
    ok = X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

// The PKCS#7 signature over the content verifies with the signer's key (chain not judged here).
bool SignatureVerifies(const Signature& sig) {
  // The BIO reads sig.content in place without copying it, so the vector must stay unchanged until
  // the BIO is freed.
  BIO* content = BIO_new_mem_buf(sig.content.data(), static_cast<int>(sig.content.size()));
  if (content == nullptr) return false;
  // The content is passed separately because the signed digest covers only the contents octets.
  // PKCS7_BINARY keeps OpenSSL from treating those bytes as text, and PKCS7_NOVERIFY leaves out
  // the chain.
  bool ok = PKCS7_verify(sig.p7.get(), nullptr, nullptr, content, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
  BIO_free(content);
  return ok;
}

// The DigestAlgorithm operation hands these numbers to its caller, so they are part of the
// interface. Any other algorithm gives -1.
int AlgorithmIndex(int nid) {
  switch (nid) {
    case NID_sha1: return 0;
    case NID_sha256: return 1;
    case NID_sha384: return 2;
    case NID_sha512: return 3;
    default: return -1;
  }
}

std::optional<int64_t> AsnTimeSeconds(const ASN1_TIME* t) {
  struct tm tm {};
  // ASN1_TIME_to_tm takes null to mean the current time, so null has to be refused first.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC whatever the local zone: midnight on 2 January 1970 gives
  // 86400.
  return static_cast<int64_t>(timegm(&tm));
}

// Borrowed from p7 and not to be freed. With no signer or several the result is null, as it would
// be unclear which signature a time stamp covers.
PKCS7_SIGNER_INFO* OuterSignerInfo(const Signature& sig) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(sig.p7.get());
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return nullptr;
  return sk_PKCS7_SIGNER_INFO_value(infos, 0);
}

// An RFC 3161 time-stamp token over the outer signature: its time when the token verifies with
// its signer's key and its imprint is that of the outer signature.
TimeStampCheck CheckRfc3161(const Signature& sig, const ASN1_TYPE* value) {
  TimeStampCheck check;
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return check;
  const unsigned char* p = value->value.sequence->data;
  Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
  if (!token || !PKCS7_type_is_signed(token.get())) return check;
  // No external content is passed, so the signature is checked over the data embedded in the
  // token.
  if (PKCS7_verify(token.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) return check;
  STACK_OF(X509)* signers = PKCS7_get0_signers(token.get(), nullptr, 0);
  if (signers == nullptr) return check;
  X509* tsa = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  if (tsa == nullptr) return check;
  // This object is a decoded copy that must be freed, while the imprint, algorithm and message
  // taken from it are borrowed. It is therefore released only after the comparison and the time
  // are done.
  TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(token.get());
  if (info == nullptr) return check;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
  X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
  ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(imprint);
  const EVP_MD* md = EVP_get_digestbyobj(alg->algorithm);
  PKCS7_SIGNER_INFO* outer = OuterSignerInfo(sig);
  if (md != nullptr && outer != nullptr && outer->enc_digest != nullptr) {
    // The imprint is a digest of the outer signature value, which ties the token to this one
    // signature. Lengths are compared first so that memcmp stays within both buffers.
    auto expected = Digest(md, outer->enc_digest->data, outer->enc_digest->length);
    if (expected && expected->size() == static_cast<size_t>(msg->length) &&
        std::memcmp(expected->data(), msg->data, msg->length) == 0)
      check.time = AsnTimeSeconds(TS_TST_INFO_get_time(info));
  }
  TS_TST_INFO_free(info);
  // Filled in even when the imprint does not match; the time is then still unset, and
  // TimeStampTime skips the stamp.
  check.signer = tsa;
  // Must be read before the move below, which leaves token empty.
  check.certs = token->d.sign->cert;
  check.token = std::move(token);
  return check;
}

// An Authenticode counter-signature (a SignerInfo over the outer signature's encrypted digest) by
// a certificate embedded in the signature: its signing time when it verifies with that key.
TimeStampCheck CheckCounterSignature(const Signature& sig, const ASN1_TYPE* value) {
  TimeStampCheck check;
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return check;
  const unsigned char* p = value->value.sequence->data;
  PKCS7_SIGNER_INFO* counter = d2i_PKCS7_SIGNER_INFO(nullptr, &p, value->value.sequence->length);
  if (counter == nullptr) return check;
  PKCS7_SIGNER_INFO* outer = OuterSignerInfo(sig);
  // The counter-signature names its certificate by issuer and serial number. The result is
  // borrowed from the outer signature, or null when no embedded certificate matches.
  X509* cert = X509_find_by_issuer_and_serial(sig.p7->d.sign->cert, counter->issuer_and_serial->issuer,
                                              counter->issuer_and_serial->serial);
  const EVP_MD* md = EVP_get_digestbyobj(counter->digest_alg->algorithm);
  if (outer != nullptr && cert != nullptr && md != nullptr) {
    // The counter-signature's message digest is that of the outer encrypted digest.
    BIO* mdBio = BIO_new(BIO_f_md());
    // The digest BIO hashes what passes through it, and the null sink lets the writes succeed
    // while discarding the data.
    BIO* sink = BIO_new(BIO_s_null());
    if (mdBio && sink && BIO_set_md(mdBio, md) == 1) {
      BIO* chain = BIO_push(mdBio, sink);
      // After the push the sink belongs to the chain. Clearing both pointers once BIO_free_all has
      // run turns the two BIO_free calls below into no-ops, while a failed setup still releases
      // them there.
      sink = nullptr;
      if (BIO_write(chain, outer->enc_digest->data, outer->enc_digest->length) == outer->enc_digest->length &&
          PKCS7_signatureVerify(chain, sig.p7.get(), counter, cert) == 1) {
        ASN1_TYPE* when = PKCS7_get_signed_attribute(counter, NID_pkcs9_signingTime);
        // The time is a signed attribute, so the check above covers it. Both time types are
        // ASN1_STRING objects in the same union, so reading utctime works for either.
        if (when != nullptr && (when->type == V_ASN1_UTCTIME || when->type == V_ASN1_GENERALIZEDTIME))
          check.time = AsnTimeSeconds(when->value.utctime);
      }
      BIO_free_all(chain);
      mdBio = nullptr;
    }
    BIO_free(mdBio);
    BIO_free(sink);
    check.signer = cert;
    check.certs = sig.p7->d.sign->cert;
  }
  PKCS7_SIGNER_INFO_free(counter);
  return check;
}

// The time of the first time stamp that verifies to `anchor`. The stamps themselves are checked
// once per signature; only the chain to each entry is judged per call.
std::optional<int64_t> TimeStampTime(Signature& sig, X509* anchor) {
  PKCS7_SIGNER_INFO* outer = OuterSignerInfo(sig);
  if (outer == nullptr) return std::nullopt;
  if (!sig.stamps) {
    // Created before the scan, so a signature without stamps is remembered as an empty list and is
    // not scanned again.
    sig.stamps.emplace();
    // Stamps are made after the signature exists, so they can only be unauthenticated attributes.
    // With none, the stack is null, its count is -1, and the loop does not run.
    STACK_OF(X509_ATTRIBUTE)* attrs = outer->unauth_attr;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
      X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
      ASN1_OBJECT* obj = X509_ATTRIBUTE_get0_object(attr);
      char oid[80];
      if (OBJ_obj2txt(oid, sizeof oid, obj, 1) <= 0) continue;
      // One attribute may carry several values, each a stamp of its own.
      for (int v = 0; v < X509_ATTRIBUTE_count(attr); ++v) {
        ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, v);
        if (std::strcmp(oid, kRfc3161TimeStamp) == 0)
          sig.stamps->push_back(CheckRfc3161(sig, value));
        else if (OBJ_obj2nid(obj) == NID_pkcs9_countersignature)
          sig.stamps->push_back(CheckCounterSignature(sig, value));
      }
    }
  }
  // A stamp that failed its own check or belongs to another authority is passed over, so a later
  // one can still answer for this anchor.
  for (const TimeStampCheck& stamp : *sig.stamps)
    if (stamp.time && stamp.signer != nullptr && ChainsTo(stamp.signer, stamp.certs, anchor)) return stamp.time;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> TbsHash(X509* cert, const EVP_MD* md) {
  unsigned char* der = nullptr;
  // Encodes the to-be-signed part afresh into a buffer OpenSSL allocates, which must be released
  // with OPENSSL_free.
  int len = i2d_re_X509_tbs(cert, &der);
  if (len <= 0) return std::nullopt;
  auto h = Digest(md, der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return h;
}

// The TBS hash of a certificate of the signature's chain, computed once per signature.
const std::optional<std::vector<uint8_t>>& TbsHashOf(Signature& sig, X509* cert, const EVP_MD* md) {
  auto key = std::make_pair(static_cast<const X509*>(cert), md);
  auto it = sig.tbsHashes.find(key);
  // Elements of a std::map stay in place when others are added, so the returned reference remains
  // valid while the Signature exists.
  if (it == sig.tbsHashes.end()) it = sig.tbsHashes.emplace(key, TbsHash(cert, md)).first;
  return it->second;
}

}  // namespace

struct SignatureVerificationService::Impl {
  // The protocol comes first so that its address is also that of the Instance; Of depends on this
  // to find the owner.
  struct Instance {
    SIGNATURE_VERIFICATION_PROTOCOL protocol;
    Impl* owner;
  };
  explicit Impl(Platform& p) : platform(p) {
    instance.protocol = {Reserved, Pkcs7Operation, HashRegions};
    instance.owner = this;
  }

  Platform& platform;
  Instance instance;
  std::vector<HashRegionsCall> hashCalls;
  std::vector<Pkcs7Call> pkcs7Calls;
  std::map<std::pair<const void*, UINTN>, std::shared_ptr<Signature>> held;
  // Signatures parsed before, by their bytes, kept after op 0 for the next time the same bytes
  // come (the image verified again): what a Signature holds is worked out from its bytes alone,
  // so a kept one answers as a fresh parse of the same bytes would. A null entry is bytes that
  // do not parse. The least recently used go first.
  struct Parsed {
    std::shared_ptr<Signature> sig;
    uint64_t lastUse = 0;
  };
  std::map<std::vector<uint8_t>, Parsed, BytesLess> parsed;
  size_t parsedBytes = 0;
  uint64_t uses = 0;
  // Database certificates by their DER bytes: parsed once (decoding a public key is the costly
  // part of OpenSSL's parse), as a firmware service would keep its trust anchors.
  std::map<std::vector<uint8_t>, X509Ptr, BytesLess> anchors;

  X509* Anchor(const void* cert, UINTN certSize) {
    if (cert == nullptr || certSize == 0 || certSize > (1u << 24)) return nullptr;
    const auto* b = static_cast<const uint8_t*>(cert);
    auto it = anchors.find(std::span<const uint8_t>(b, certSize));
    if (it != anchors.end()) return it->second.get();
    if (anchors.size() > 4096) anchors.clear();
    // Bytes that are no certificate are kept too (as null), so they are not parsed again.
    return anchors.emplace(std::vector<uint8_t>(b, b + certSize), ParseCertificate(cert, certSize)).first->second.get();
  }

  static Impl* Of(SIGNATURE_VERIFICATION_PROTOCOL* This) {
    return This ? reinterpret_cast<Instance*>(This)->owner : nullptr;
  }

  static EFI_STATUS EFIAPI Reserved(SIGNATURE_VERIFICATION_PROTOCOL*) { return EFI_UNSUPPORTED; }

  static EFI_STATUS EFIAPI Pkcs7Operation(SIGNATURE_VERIFICATION_PROTOCOL* This, const void* SignedData,
                                          UINTN SignedDataSize, const void* Cert, UINTN CertSize, void** Data,
                                          UINTN* DataSize, UINT8 Operation, UINT32 Flags) {
    Impl* self = Of(This);
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    // Flags go to the log only and do not affect the operation.
    EFI_STATUS status = self->Operate(SignedData, SignedDataSize, Cert, CertSize, Data, DataSize, Operation);
    Pkcs7Call call{Operation, Flags, {}, status};
    // The certificate bytes are copied because the caller may reuse its buffer. For a null, empty
    // or very large certificate the logged copy stays empty, but the call is still recorded.
    if (Cert != nullptr && CertSize != 0 && CertSize < (1u << 24)) {
      auto* c = static_cast<const uint8_t*>(Cert);
      call.cert.assign(c, c + CertSize);
    }
    self->pkcs7Calls.push_back(std::move(call));
    return status;
  }

  static EFI_STATUS EFIAPI HashRegions(SIGNATURE_VERIFICATION_PROTOCOL* This, const EFI_GUID* HashAlgorithm,
                                       UINTN Count, const UINT64* Addresses, const UINTN* Lengths, UINT8* Digest) {
    Impl* self = Of(This);
    // Null arrays are accepted when Count is 0, which yields the digest of no data. Calls refused
    // here are not logged.
    if (self == nullptr || HashAlgorithm == nullptr || Digest == nullptr || (Count != 0 && (!Addresses || !Lengths)))
      return EFI_INVALID_PARAMETER;
    HashRegionsCall call{*HashAlgorithm, {}, {}, EFI_SUCCESS};
    std::vector<std::span<const uint8_t>> ranges;
    for (UINTN i = 0; i < Count; ++i) {
      call.addresses.push_back(Addresses[i]);
      call.lengths.push_back(Lengths[i]);
      // Each address is used directly as a pointer and the memory is read in place, so all regions
      // must stay readable until HashRanges returns.
      ranges.emplace_back(reinterpret_cast<const uint8_t*>(Addresses[i]), Lengths[i]);
    }
    auto digest = HashRanges(*HashAlgorithm, ranges);
    if (!digest) {
      call.status = EFI_UNSUPPORTED;
    } else {
      // No buffer size is passed in, so the caller must provide room for the whole digest: 32
      // bytes for SHA-256, 64 for SHA-512.
      std::memcpy(Digest, digest->data(), digest->size());
    }
    EFI_STATUS status = call.status;
    self->hashCalls.push_back(std::move(call));
    return status;
  }

  Signature* Find(const void* data, UINTN size) {
    auto key = std::make_pair(data, size);
    auto it = held.find(key);
    if (it != held.end() && std::memcmp(it->second->bytes.data(), data, size) == 0) return it->second.get();
    if (it != held.end()) held.erase(it);  // other bytes at the same place: a new signature
    std::shared_ptr<Signature> sig = Parse(static_cast<const uint8_t*>(data), size);
    if (!sig) return nullptr;
    return held.emplace(key, std::move(sig)).first->second.get();
  }

  static constexpr size_t kParsedCount = 32;
  static constexpr size_t kParsedBytes = 16u << 20;

  std::shared_ptr<Signature> Parse(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0 || size > (1u << 30)) return nullptr;
    const std::span<const uint8_t> bytes(data, size);
    auto it = parsed.find(bytes);
    if (it == parsed.end()) {
      while (!parsed.empty() && (parsed.size() >= kParsedCount || parsedBytes + size > kParsedBytes)) {
        auto oldest = parsed.begin();
        for (auto p = parsed.begin(); p != parsed.end(); ++p)
          if (p->second.lastUse < oldest->second.lastUse) oldest = p;
        parsedBytes -= oldest->first.size();
        parsed.erase(oldest);
      }
      it = parsed.emplace(std::vector<uint8_t>(data, data + size), Parsed{ParseSignature(data, size)}).first;
      parsedBytes += size;
    }
    it->second.lastUse = ++uses;
    return it->second.sig;
  }

  // A certificate list in pool memory: N, N records {length, address}, then the DER bytes.
  EFI_STATUS CertificateList(const std::vector<X509*>& certs, void** data, UINTN* size) {
    std::vector<std::vector<uint8_t>> ders;
    for (X509* c : certs) {
      // The count is stored in one byte, so certificates after the 255th are left out.
      if (ders.size() == 255) break;
      unsigned char* der = nullptr;
      int len = i2d_X509(c, &der);
      if (len <= 0) return EFI_DEVICE_ERROR;
      ders.emplace_back(der, der + len);
      OPENSSL_free(der);
    }
    size_t total = 1 + ders.size() * CERTIFICATE_LIST_RECORD_SIZE;
    for (const auto& d : ders) total += d.size();
    void* block = nullptr;
    // No pointer to this block is kept here, so ownership passes to the caller.
    EFI_STATUS status = platform.BootServices()->AllocatePool(EfiBootServicesData, total, &block);
    if (EFI_ERROR(status)) return status;
    auto* out = static_cast<uint8_t*>(block);
    out[0] = static_cast<uint8_t>(ders.size());
    // DER data starts after the count byte and all records. With two certificates of 700 and 900
    // bytes and record size R, they start at 1 + 2R and 701 + 2R, and the total is 1601 + 2R.
    size_t at = 1 + ders.size() * CERTIFICATE_LIST_RECORD_SIZE;
    for (size_t i = 0; i < ders.size(); ++i) {
      uint32_t length = static_cast<uint32_t>(ders[i].size());
      // Absolute addresses into this same block, so the records hold only while the block is
      // allocated.
      uint64_t address = reinterpret_cast<uint64_t>(out + at);
      // The leading count byte leaves the fields unaligned, so they are written with memcpy.
      std::memcpy(out + 1 + i * CERTIFICATE_LIST_RECORD_SIZE, &length, 4);
      std::memcpy(out + 1 + i * CERTIFICATE_LIST_RECORD_SIZE + 4, &address, 8);
      std::memcpy(out + at, ders[i].data(), ders[i].size());
      at += ders[i].size();
    }
    *data = block;
    *size = total;
    return EFI_SUCCESS;
  }

  EFI_STATUS Operate(const void* signedData, UINTN signedDataSize, const void* cert, UINTN certSize, void** data,
                     UINTN* dataSize, UINT8 operation) {
    if (operation == static_cast<UINT8>(Pkcs7Op::Release)) {
      held.erase(std::make_pair(signedData, signedDataSize));
      return EFI_SUCCESS;
    }
    if (signedData == nullptr || signedDataSize == 0) return EFI_INVALID_PARAMETER;
    Signature* sig = Find(signedData, signedDataSize);
    if (sig == nullptr) return EFI_SECURITY_VIOLATION;
    switch (static_cast<Pkcs7Op>(operation)) {
      case Pkcs7Op::DigestAlgorithm: {
        int index = AlgorithmIndex(sig->digestNid);
        if (data == nullptr || *data == nullptr) return EFI_INVALID_PARAMETER;
        if (index < 0) return EFI_UNSUPPORTED;
        *static_cast<uint8_t*>(*data) = static_cast<uint8_t>(index);
        return EFI_SUCCESS;
      }
      case Pkcs7Op::VerifyDb: {
        if (data == nullptr || *data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
        X509* anchor = Anchor(cert, certSize);
        if (!anchor) return EFI_INVALID_PARAMETER;
        if (*dataSize != sig->digest.size() || std::memcmp(*data, sig->digest.data(), *dataSize) != 0)
          return EFI_SECURITY_VIOLATION;
        if (!sig->verifies) sig->verifies = SignatureVerifies(*sig);
        if (!*sig->verifies || !ChainsTo(sig->signer, sig->p7->d.sign->cert, anchor)) return EFI_SECURITY_VIOLATION;
        return EFI_SUCCESS;
      }
      case Pkcs7Op::MatchDbx: {
        const EVP_MD* md = certSize == 48   ? Digests().sha256
                          : certSize == 64 ? Digests().sha384
                          : certSize == 80 ? Digests().sha512
                                           : nullptr;
        if (X509* revoked = certSize == 48 || certSize == 64 || certSize == 80 ? nullptr : Anchor(cert, certSize))
          return ChainsTo(sig->signer, sig->p7->d.sign->cert, revoked) ? EFI_SUCCESS : EFI_NOT_FOUND;
        if (md == nullptr || cert == nullptr) return EFI_INVALID_PARAMETER;
        const size_t hashSize = certSize - 16;
        for (X509* c : sig->chain) {
          const auto& h = TbsHashOf(*sig, c, md);
          if (h && h->size() == hashSize && std::memcmp(h->data(), cert, hashSize) == 0) return EFI_SUCCESS;
        }
        return EFI_NOT_FOUND;
      }
      case Pkcs7Op::TimeStamp: {
        if (dataSize == nullptr) return EFI_INVALID_PARAMETER;
        X509* anchor = Anchor(cert, certSize);
        if (!anchor) return EFI_INVALID_PARAMETER;
        auto when = TimeStampTime(*sig, anchor);
        if (!when) return EFI_SECURITY_VIOLATION;
        *dataSize = static_cast<UINTN>(*when);
        return EFI_SUCCESS;
      }
      case Pkcs7Op::SignerChain:
      case Pkcs7Op::OtherCertificates: {
        if (data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
        *data = nullptr;
        *dataSize = 0;
        std::vector<X509*> list;
        if (static_cast<Pkcs7Op>(operation) == Pkcs7Op::SignerChain) {
          list = sig->chain;
        } else {
          STACK_OF(X509)* certs = sig->p7->d.sign->cert;
          for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* c = sk_X509_value(certs, i);
            bool inChain = false;
            for (X509* x : sig->chain) inChain |= x == c;
            if (!inChain) list.push_back(c);
          }
        }
        if (list.empty()) return EFI_SUCCESS;
        return CertificateList(list, data, dataSize);
      }
      default:
        return EFI_UNSUPPORTED;
    }
  }
};

SignatureVerificationService::SignatureVerificationService(Platform& platform)
    : impl_(std::make_unique<Impl>(platform)) {}
SignatureVerificationService::~SignatureVerificationService() = default;

SIGNATURE_VERIFICATION_PROTOCOL* SignatureVerificationService::Interface() { return &impl_->instance.protocol; }
EFI_HANDLE SignatureVerificationService::Install() {
  return impl_->platform.InstallProtocol(SIGNATURE_VERIFICATION_PROTOCOL_GUID, Interface());
}
const std::vector<HashRegionsCall>& SignatureVerificationService::HashCalls() const { return impl_->hashCalls; }
const std::vector<Pkcs7Call>& SignatureVerificationService::Pkcs7Calls() const { return impl_->pkcs7Calls; }
size_t SignatureVerificationService::HeldSignatures() const { return impl_->held.size(); }
void SignatureVerificationService::ForgetParsedSignatures() {
  impl_->parsed.clear();
  impl_->parsedBytes = 0;
}
void SignatureVerificationService::ClearLog() {
  impl_->hashCalls.clear();
  impl_->pkcs7Calls.clear();
}

// The ranges are hashed as one stream, so splitting the same bytes differently gives the same
// digest. An unknown algorithm or an OpenSSL failure gives an empty result.
std::optional<std::vector<uint8_t>> HashRanges(const EFI_GUID& algorithm,
                                               std::span<const std::span<const uint8_t>> ranges) {
  const EVP_MD* md = DigestOfGuid(algorithm);
  if (md == nullptr) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  std::vector<uint8_t> out(EVP_MD_get_size(md));
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  // Once a step fails the rest are skipped, yet control still reaches the free below. Empty ranges
  // are passed over because their data pointer may be null.
  for (const auto& r : ranges) ok = ok && (r.empty() || EVP_DigestUpdate(ctx, r.data(), r.size()) == 1);
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace sim
