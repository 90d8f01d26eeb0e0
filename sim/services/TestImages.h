// Test artefacts for the image authorisation tests, benchmarks and dxesim checks: small PE32,
// PE32+ and TE images built from a description, certificate tables and signature lists written
// here, and keys, certificate chains and signatures made by the independent tools (openssl,
// sbsign, osslsigncode) in a scratch folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/uefi/UefiBase.h"

namespace sim::testimages {

using Bytes = std::vector<uint8_t>;

struct Section {
  Bytes data;                 // raw bytes (SizeOfRawData is their size rounded to the file alignment)
  uint32_t virtualSize = 0;   // 0: the data's size
  std::optional<uint32_t> pointerToRawData;  // default: laid out after the previous section
  std::optional<uint32_t> sizeOfRawData;     // default: the data's size rounded up
};

struct PeDesign {
  bool pe32plus = true;
  uint16_t machine = 0x8664;
  uint16_t subsystem = 11;  // EFI boot-service driver
  uint64_t imageBase = 0x180000000ULL;
  uint32_t numberOfRvaAndSizes = 16;
  bool dosHeader = true;     // "MZ" with e_lfanew; false puts the PE header at offset 0
  std::vector<Section> sections = {Section{Bytes(300, 0xC3)}};
  Bytes trailing;            // bytes after the last section (not a certificate table)
  bool debugDirectory = false;  // a CodeView debug entry in the first section
};

// A PE32 or PE32+ image as described. The headers are sound unless the description says otherwise.
Bytes BuildPe(const PeDesign& design);

// A TE image made from the sections of `design` (stripping the DOS, COFF and optional headers).
Bytes BuildTe(const PeDesign& design);

// Field access for making malformed images.
uint32_t PeOffset(const Bytes& image);
void Put16(Bytes& b, size_t at, uint16_t v);
void Put32(Bytes& b, size_t at, uint32_t v);
uint32_t Get32(const Bytes& b, size_t at);
// Offset of the security data directory entry (VirtualAddress; Size follows).
size_t SecurityDirectory(const Bytes& image);

// WIN_CERTIFICATE entries.
Bytes WinCertPkcs(const Bytes& pkcs7);                     // WIN_CERT_TYPE_PKCS_SIGNED_DATA
Bytes WinCertGuid(const EFI_GUID& certType, const Bytes& data);  // WIN_CERT_TYPE_EFI_GUID
// Replaces the image's certificate table by `entries` (each padded to 8 bytes) at its end.
Bytes WithCertificateTable(Bytes image, const std::vector<Bytes>& entries);
// The image without its certificate table (and the security directory cleared).
Bytes Unsigned(Bytes image);
// The PKCS#7 signatures of the image's certificate table, in order.
std::vector<Bytes> Signatures(const Bytes& image);

// One EFI_SIGNATURE_LIST with the entries (each SignatureOwner `owner`, then the data).
Bytes SignatureList(const EFI_GUID& type, const std::vector<Bytes>& entries, const EFI_GUID& owner = {});
// EFI_TIME bytes.
Bytes EfiTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0, uint8_t second = 0);

Bytes ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
// Runs a shell command; returns its exit status and (when asked) its standard output.
int Shell(const std::string& command, std::string* output = nullptr);

// Keys and certificates made by openssl in a scratch folder that lives as long as the kit.
class SigningKit {
 public:
  SigningKit();
  ~SigningKit();
  SigningKit(const SigningKit&) = delete;
  SigningKit& operator=(const SigningKit&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

  // Self-signed CA `name` (name.key, name.crt, name.der).
  void MakeRoot(const std::string& name);
  // `name` issued by `issuer`; ca: may issue; timestamping: critical time-stamping key usage.
  void MakeCert(const std::string& name, const std::string& issuer, bool ca = false, bool timestamping = false);
  Bytes Der(const std::string& name) const;  // name.der
  // SHA-256/384/512 (32/48/64 bytes) of the certificate's TBS part, by openssl.
  Bytes TbsHash(const std::string& name, int bits) const;

  // Signs with sbsign (SHA-256) as `signer`, adding `chain` certificates (--addcert).
  Bytes SignSbsign(const Bytes& image, const std::string& signer, const std::vector<std::string>& chain = {});
  // Signs with osslsigncode: hash "sha1", "sha256", "sha384" or "sha512"; optionally time-stamped
  // by the built-in TSA `tsa` at `tsaTime` (seconds since 1970).
  Bytes SignOsslsigncode(const Bytes& image, const std::string& signer, const std::string& hash = "sha256",
                         const std::vector<std::string>& chain = {}, const std::string& tsa = {},
                         int64_t tsaTime = 0);

  // The Authenticode digest by osslsigncode ("Calculated message digest") and by pesign (SHA-256).
  std::string OsslsigncodeDigest(const Bytes& image, const std::string& hash);
  std::string PesignDigest(const Bytes& image);

 private:
  std::filesystem::path dir_;
  int counter_ = 0;
};

std::string Hex(const Bytes& bytes);

// The keys most tests sign with, made once per process: root -> inter -> leaf (the usual
// chain); stranger, a self-signed signer no database names; tsaroot -> tsa, the time-stamping
// authority.
SigningKit& StandardKit();

}  // namespace sim::testimages
