// The Secure Boot decision: the state read when the verification service is ready, and
// VerifyImageHandler, which judges each non-firmware image by its embedded signatures against
// "db"/"dbx"/"dbt" and its plain digests against "dbx"/"db", records what it found in the image
// execution information table and publishes which "db" entry authorised the accepted image.
//
// Deliberate choices, each closing a way an image could pass unjudged:
// - AuditMode means audit only when it is exactly 1;
// - once "dbx" matched (a signature or a digest) the verdict can no longer become EFI_SUCCESS;
// - a digest that cannot be computed refuses the image, as an unreadable "dbx" does;
// - the certificate table must be the tail of the file, after every hashed byte;
// - the authorising "db" entry is forgotten at the start of every verification, so an image
//   never publishes another image's authority, and an image accepted without a "db"
//   certificate clears the published record;
// - a certificate table that its walk does not consume exactly refuses the image, so that a
//   malformed entry cannot hide the entries behind it from "dbx".
#include "imageauth/PublishedTables.h"
#include "imageauth/VerifyState.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"

VerifyState gVerify;

namespace {

constexpr UINT8 POLICY_ALWAYS_EXECUTE = 0;
constexpr UINT8 POLICY_DENY_EXECUTE_ON_SECURITY_VIOLATION = 4;
constexpr UINT32 VERIFY_HANDLER_MASK = AUTH_OP_NEEDS_IMAGE | AUTH_OP_VERIFY;
constexpr UINT32 ACTION_POLICY_FAILED = EFI_IMAGE_EXECUTION_POLICY_FAILED + EFI_IMAGE_EXECUTION_INITIALIZED;
constexpr UINT32 ACTION_SIG_FAILED = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED + EFI_IMAGE_EXECUTION_INITIALIZED;
constexpr UINT32 ACTION_SIG_PASSED = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED + EFI_IMAGE_EXECUTION_INITIALIZED;

bool ReadAuditMode() {
  void* data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(ReadDatabaseVariable(u"AuditMode", &EFI_GLOBAL_VARIABLE_GUID, &data, &size))) return false;
  bool audit = data != nullptr && size >= 1 && *static_cast<const UINT8*>(data) == 1;
  if (data != nullptr) PoolFree(data);
  return audit;
}

void RecordDigest(UINT32 action, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* file) {
  void* list = nullptr;
  UINTN listSize = 0;
  if (EFI_ERROR(CreateSignatureList(gVerify.Digest.Digest, gVerify.Digest.Size, &gVerify.Digest.SignatureType, &list,
                                    &listSize)))
    return;
  AddImageExecutionRecord(action, name, file, list, listSize);
  PoolFree(list);
}

// Operations 18 and 17: the certificates of a signature, recorded in audit mode.
void RecordCertificates(const void* signature, UINTN signatureSize, Pkcs7Op op, UINT32 action, const CHAR16* name,
                        const EFI_DEVICE_PATH_PROTOCOL* file) {
  void* list = nullptr;
  UINTN listSize = 0;
  EFI_STATUS status = gVerify.Service->Pkcs7Operation(gVerify.Service, signature, signatureSize, nullptr, 0, &list,
                                                      &listSize, static_cast<UINT8>(op), 3);
  if (EFI_ERROR(status) || list == nullptr) return;
  if (listSize != 0) RecordCertificateList(list, listSize, action, name, file);
  PoolFree(list);
}

void ReleaseSignature(const void* signature, UINTN signatureSize) {
  gVerify.Service->Pkcs7Operation(gVerify.Service, signature, signatureSize, nullptr, 0, nullptr, nullptr,
                                  static_cast<UINT8>(Pkcs7Op::Release), 0);
}

// Publishes the authorising "db" entry of an accepted image (zeros when there was none).
void PublishAuthority() {
  const DbAuthorityPair pair = gVerify.Authority;
  gVerify.Authority = {};
  if (pair.Offset != 0 && pair.Size != 0) {
    if (gVerify.DbAuthorityRecord == nullptr) {
      auto* record = static_cast<UINT32*>(PoolAllocateZeroed(DB_AUTHORITY_RECORD_SIZE));
      if (record == nullptr) return;
      if (EFI_ERROR(gFrame.BootServices->InstallConfigurationTable(&DB_AUTHORITY_RECORD_GUID, record))) {
        PoolFree(record);
        return;
      }
      gVerify.DbAuthorityRecord = record;
    }
    gVerify.DbAuthorityRecord[0] = pair.Offset;
    gVerify.DbAuthorityRecord[1] = pair.Size;
  } else if (gVerify.DbAuthorityRecord != nullptr) {
    gVerify.DbAuthorityRecord[0] = 0;
    gVerify.DbAuthorityRecord[1] = 0;
  }
}

// The certificate entry at `offset` of the table [certVa, certEnd): its PKCS#7 signature, if any.
enum class Entry { Signature, Skip, Stop };
Entry ReadCertificate(const ByteReader& image, UINT64 offset, UINT64 certEnd, UINT32* length, const UINT8** signature,
                      UINTN* signatureSize) {
  UINT64 remaining = certEnd - offset;
  if (remaining <= WIN_CERTIFICATE_HEADER_SIZE) return Entry::Stop;
  UINT16 type;
  if (!image.PeekAt(offset, length) || !image.PeekAt(offset + 6, &type)) return Entry::Stop;
  if (remaining < *length) return Entry::Stop;
  if (type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
    if (*length <= WIN_CERTIFICATE_HEADER_SIZE) return Entry::Stop;
    *signature = image.Data() + offset + WIN_CERTIFICATE_HEADER_SIZE;
    *signatureSize = *length - WIN_CERTIFICATE_HEADER_SIZE;
    return Entry::Signature;
  }
  if (type == WIN_CERT_TYPE_EFI_GUID) {
    if (*length <= WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE) return Entry::Stop;
    EFI_GUID certType;
    ByteReader guid = image.Sub(offset + WIN_CERTIFICATE_HEADER_SIZE, sizeof certType);
    if (!guid.Bytes(&certType, sizeof certType)) return Entry::Stop;
    if (!CompareGuid(&certType, &EFI_CERT_TYPE_PKCS7_GUID)) return Entry::Skip;
    *signature = image.Data() + offset + WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE;
    *signatureSize = *length - WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE;
    return Entry::Signature;
  }
  // An entry of another type is stepped over; one too short to be an entry at all ends the walk.
  return *length < WIN_CERTIFICATE_HEADER_SIZE ? Entry::Stop : Entry::Skip;
}

}  // namespace

void VerifyStateReset() {
  gVerify = VerifyState{};
  gVerify.SecureBootEnabled = 1;
  gVerify.Digest.AlgorithmIndex = HASH_NONE;
}

void ReadSecureBootState() {
  gVerify.Policy[ORIGIN_UNRECOGNISED] = POLICY_DENY_EXECUTE_ON_SECURITY_VIOLATION;
  gVerify.Policy[ORIGIN_FIRMWARE] = POLICY_ALWAYS_EXECUTE;
  gVerify.Policy[ORIGIN_OPTION_ROM] = POLICY_DENY_EXECUTE_ON_SECURITY_VIOLATION;
  gVerify.Policy[ORIGIN_REMOVABLE_MEDIA] = POLICY_DENY_EXECUTE_ON_SECURITY_VIOLATION;
  gVerify.Policy[ORIGIN_FIXED_MEDIA] = POLICY_DENY_EXECUTE_ON_SECURITY_VIOLATION;

  void* data = nullptr;
  UINTN size = 0;
  gVerify.SecureBootEnabled = 1;
  if (!EFI_ERROR(ReadDatabaseVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, &data, &size)) && data != nullptr) {
    if (size >= 1) gVerify.SecureBootEnabled = *static_cast<const UINT8*>(data);
    PoolFree(data);
  }

  void* service = nullptr;
  if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&SIGNATURE_VERIFICATION_PROTOCOL_GUID, nullptr, &service)))
    service = nullptr;
  gVerify.Service = static_cast<SIGNATURE_VERIFICATION_PROTOCOL*>(service);

  // Registered once: a later installation of the readiness protocol reads the state again but
  // must not make the handler run twice per image. A failed registration is tried again then.
  if (!gVerify.VerifyRegistered)
    gVerify.VerifyRegistered = !EFI_ERROR(RegisterAuthHandler(VerifyImageHandler, VERIFY_HANDLER_MASK));
}

void EFIAPI VerificationReadyNotify(EFI_EVENT, void*) { ReadSecureBootState(); }

EFI_STATUS VerifyImageHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL* File, void* FileBuffer, UINTN FileSize,
                              BOOLEAN) {
  ResetImageDigest();
  gVerify.Authority = {};

  ImageOrigin origin = File != nullptr ? ClassifyImageOrigin(File) : ORIGIN_UNRECOGNISED;
  UINT8 policy = origin <= ORIGIN_FIXED_MEDIA ? gVerify.Policy[origin] : POLICY_DENY_EXECUTE_ON_SECURITY_VIOLATION;
  if (policy == POLICY_ALWAYS_EXECUTE) return EFI_SUCCESS;

  const bool audit = ReadAuditMode();
  if (gVerify.SecureBootEnabled == 0 && !audit) return EFI_SUCCESS;

  CHAR16* name = File != nullptr ? DevicePathText(File, false, true) : nullptr;
  if (gVerify.Service == nullptr) {
    AddImageExecutionRecord(ACTION_POLICY_FAILED, name, File, nullptr, 0);
    if (name != nullptr) PoolFree(name);
    return EFI_ACCESS_DENIED;
  }

  // Each database is read once for all the scans of this image.
  HoldDatabases();
  EFI_STATUS verdict = EFI_ACCESS_DENIED;
  bool revoked = false;
  bool tableBroken = false;  // the certificate table was not consumed exactly
  bool refuse = false;   // refused: the current digest is recorded, then the decision
  bool decided = false;  // straight to the decision, with no refusal record
  const ByteReader image(static_cast<const UINT8*>(FileBuffer), FileSize);

  // A sound image has its 64-byte DOS header and the 264 bytes at its PE header inside the file,
  // and a PE signature unless it is a TE image, which carries no certificate table: refused.
  ImageInfo info;
  if (EFI_ERROR(ValidateImage(FileBuffer, FileSize, &info)) || info.IsTe) decided = true;

  UINT32 rvaCount = 0, certVa = 0, certSize = 0;
  if (!decided) {
    const UINT32 o = info.PeOffset;
    gVerify.Image = {static_cast<const UINT8*>(FileBuffer), FileSize, o};
    UINT16 magic = 0;
    if (!image.PeekAt(o + 24, &magic)) decided = true;
    const bool pe32 = magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    const UINT64 dir = o + (pe32 ? PE32_SECURITY_DIRECTORY : PE32PLUS_SECURITY_DIRECTORY);
    if (!decided && !image.PeekAt(o + (pe32 ? 116 : 132), &rvaCount)) decided = true;
    if (!decided && rvaCount > 4 && (!image.PeekAt(dir, &certVa) || !image.PeekAt(dir + 4, &certSize)))
      decided = true;
  }

  // Signature pass over the certificate table.
  if (!decided && rvaCount > 4 && certSize != 0) {
    const UINT64 certEnd = static_cast<UINT64>(certVa) + certSize;
    if (certEnd != FileSize) {
      decided = true;
    } else {
      UINT64 offset = certVa;
      while (!decided && !refuse && offset >= certVa && offset < certEnd) {
        UINT32 length = 0;
        const UINT8* sig = nullptr;
        UINTN sigSize = 0;
        Entry entry = ReadCertificate(image, offset, certEnd, &length, &sig, &sigSize);
        if (entry == Entry::Stop) break;
        if (entry == Entry::Signature && !EFI_ERROR(HashForSignature(sig, sigSize))) {
          if (CheckSignatureDatabase(sig, sigSize, DatabaseOp::Dbx)) {
            revoked = true;
            verdict = EFI_ACCESS_DENIED;
            if (!audit) refuse = true;
          } else if (!revoked && verdict != EFI_SUCCESS && CheckSignatureDatabase(sig, sigSize, DatabaseOp::Db)) {
            verdict = EFI_SUCCESS;
          }
          if (audit && !refuse) {
            RecordCertificates(sig, sigSize, Pkcs7Op::OtherCertificates, ACTION_SIG_FAILED, name, File);
            RecordCertificates(sig, sigSize, Pkcs7Op::SignerChain,
                               verdict == EFI_SUCCESS ? ACTION_SIG_PASSED : ACTION_SIG_FAILED, name, File);
          }
        }
        if (entry == Entry::Signature) ReleaseSignature(sig, sigSize);
        const UINT64 next = offset + ((static_cast<UINT64>(length) + 7) & ~7ULL);
        offset = next > 0xFFFFFFFF ? 0xFFFFFFFF : next;
        if (next > 0xFFFFFFFF) break;
      }
      // A table that is not consumed exactly refuses the image: the walk stopped at an entry it
      // could not read, and whatever lies behind it was never asked of "dbx".
      if (!decided && !refuse && offset != certEnd) {
        verdict = EFI_ACCESS_DENIED;
        tableBroken = true;
        if (!audit) refuse = true;
      }
    }
  }

  // Digest pass: SHA-256, SHA-384, SHA-512.
  if (!decided && !refuse) {
    for (UINT32 index = 1; index < HASH_ALGORITHM_COUNT && !refuse && !decided; ++index) {
      if (gVerify.Digest.AlgorithmIndex != index && !HashImage(index)) {
        // Without this digest "dbx" cannot be asked: the image is refused.
        verdict = EFI_ACCESS_DENIED;
        refuse = true;
        break;
      }
      UINT32 code;
      if (CheckDigestDatabase(DigestDatabase::Dbx)) {
        verdict = EFI_ACCESS_DENIED;
        revoked = true;
        code = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
        if (!audit) refuse = true;
      } else {
        code = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
        if (!revoked && !tableBroken && verdict != EFI_SUCCESS && CheckDigestDatabase(DigestDatabase::Db)) {
          verdict = EFI_SUCCESS;
          code = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
        }
      }
      if (audit && !refuse) RecordDigest(code + EFI_IMAGE_EXECUTION_INITIALIZED, name, File);
    }
    if (verdict != EFI_SUCCESS) refuse = true;
  }

  if (refuse) {
    if (gVerify.Digest.Size != 0) RecordDigest(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, name, File);
    verdict = EFI_ACCESS_DENIED;
  }

  EFI_STATUS status = EFI_ACCESS_DENIED;
  if (verdict == EFI_SUCCESS) {
    PublishAuthority();
    status = EFI_SUCCESS;
  }
  ReleaseDatabases();
  gVerify.Image = {};
  if (name != nullptr) PoolFree(name);
  return audit ? EFI_SUCCESS : status;
}
