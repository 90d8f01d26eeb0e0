// sim::SignatureVerificationService: the board's PKCS#7 and hashing service
// (SIGNATURE_VERIFICATION_PROTOCOL), built on OpenSSL's libcrypto. It judges Authenticode
// signatures (PKCS#7 SignedData over an SpcIndirectDataContent) against database entries:
//   op 6   digest algorithm of the SpcIndirectDataContent -> index 0..3 (SHA-1..SHA-512)
//   op 1   the signature verifies, with the entry's certificate as trust anchor (root,
//          intermediate or the signer itself; the embedded certificates serve as intermediates),
//          and the SpcIndirectDataContent digest equals the image digest passed; validity
//          periods are not checked (firmware has no trusted time) and no key usage is required
//   op 12  the entry matches: a DER certificate the signer chains to, or a 48/64/80-byte
//          X.509-SHA256/384/512 entry whose hash is the TBS hash of a certificate of the
//          signer's chain
//   op 16  a time stamp (RFC 3161 token or Authenticode counter-signature) verifies to the
//          entry's certificate; *DataSize = the signing time in seconds since 1970
//   op 17  certificate list of the signer's chain, signer first; op 18 the other embedded
//          certificates; op 0 releases what was kept for the signature.
// A signature is parsed at its first operation and held, with what depends on it alone (its own
// verification, its chain's TBS hashes, its time stamps), until op 0 ends its verification;
// the database entry each operation names is judged afresh. After op 0 the parse is no longer
// held, but the service keeps the last few parsed signatures by their exact bytes (bytes that
// did not parse too), so the same signature handed in again (the image verified once more) is
// not parsed and verified again; the answers are those of a fresh parse, as they depend on the
// bytes alone. Database certificates are kept parsed by their bytes, as trust anchors.
// HashRegions hashes a region list with EVP (SHA-1, SHA-256, SHA-384, SHA-512 GUIDs).
// Every call is logged so tests and dxesim can see what the driver asked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/uefi/SignatureVerification.h"

namespace sim {

class Platform;

struct HashRegionsCall {
  EFI_GUID algorithm;
  std::vector<uint64_t> addresses;
  std::vector<uint64_t> lengths;
  EFI_STATUS status;
};

struct Pkcs7Call {
  uint8_t operation;
  uint32_t flags;
  std::vector<uint8_t> cert;  // the entry data passed (empty for none)
  EFI_STATUS status;
};

class SignatureVerificationService {
 public:
  explicit SignatureVerificationService(Platform& platform);
  ~SignatureVerificationService();
  SignatureVerificationService(const SignatureVerificationService&) = delete;
  SignatureVerificationService& operator=(const SignatureVerificationService&) = delete;

  SIGNATURE_VERIFICATION_PROTOCOL* Interface();
  // Installs the protocol on a new handle of the platform. Returns the handle or null.
  EFI_HANDLE Install();

  const std::vector<HashRegionsCall>& HashCalls() const;
  const std::vector<Pkcs7Call>& Pkcs7Calls() const;
  // Signatures parsed and not yet released with op 0.
  size_t HeldSignatures() const;
  void ClearLog();
  // Drops the parsed signatures kept after op 0 (not those held), so that the next sight of
  // any signature parses and verifies it as a first one.
  void ForgetParsedSignatures();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The digest of the concatenated byte ranges with the algorithm of a UEFI hash GUID, or none for
// another GUID.
std::optional<std::vector<uint8_t>> HashRanges(const EFI_GUID& algorithm,
                                               std::span<const std::span<const uint8_t>> ranges);

}  // namespace sim
