// SignatureVerificationProtocol: the board's PKCS#7 and hashing service. The image authorisation
// driver does no cryptography itself; it hands signatures and region lists to this service.
// Member 1 is not used by the drivers, member 2 is Pkcs7Operation, member 3 HashRegions.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID SIGNATURE_VERIFICATION_PROTOCOL_GUID = {0x5F87BA17, 0x957D, 0x433D, {0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99}};

// The UEFI EFI_HASH_ALGORITHM GUIDs that HashRegions accepts.
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA1_GUID = {0x2AE9D80F, 0x3FB2, 0x4095, {0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA384_GUID = {0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA512_GUID = {0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

// Pkcs7Operation operation codes.
enum class Pkcs7Op : UINT8 {
  Release = 0,          // frees what the service keeps for this signature
  VerifyDb = 1,         // Cert ("db" entry) verifies the signature, whose digest is *Data
  DigestAlgorithm = 6,  // (*Data)[0] = algorithm index (0 SHA-1 .. 3 SHA-512) of the signature
  MatchDbx = 12,        // Cert ("dbx" entry: DER certificate or TBS hash + time) matches the signer
  TimeStamp = 16,       // a time stamp verifies to Cert ("dbt" entry); *DataSize = signing time
  SignerChain = 17,     // *Data = certificate list of the signer's chain, signer first
  OtherCertificates = 18,  // *Data = certificate list of the embedded certificates not in that chain
};

// A certificate list made by operations 17 and 18 (pool memory, freed by the caller with FreePool):
// byte 0 holds N, then N packed records {UINT32 length; UINT64 address} of DER certificates.
inline constexpr UINTN CERTIFICATE_LIST_RECORD_SIZE = 12;

struct SIGNATURE_VERIFICATION_PROTOCOL;

using SIGNATURE_VERIFICATION_RESERVED = EFI_STATUS(EFIAPI*)(SIGNATURE_VERIFICATION_PROTOCOL* This);
using SIGNATURE_VERIFICATION_PKCS7_OPERATION = EFI_STATUS(EFIAPI*)(SIGNATURE_VERIFICATION_PROTOCOL* This,
                                                                    const void* SignedData, UINTN SignedDataSize,
                                                                    const void* Cert, UINTN CertSize, void** Data,
                                                                    UINTN* DataSize, UINT8 Operation, UINT32 Flags);
using SIGNATURE_VERIFICATION_HASH_REGIONS = EFI_STATUS(EFIAPI*)(SIGNATURE_VERIFICATION_PROTOCOL* This,
                                                                 const EFI_GUID* HashAlgorithm, UINTN Count,
                                                                 const UINT64* Addresses, const UINTN* Lengths,
                                                                 UINT8* Digest);

struct SIGNATURE_VERIFICATION_PROTOCOL {
  SIGNATURE_VERIFICATION_RESERVED Reserved;
  SIGNATURE_VERIFICATION_PKCS7_OPERATION Pkcs7Operation;
  SIGNATURE_VERIFICATION_HASH_REGIONS HashRegions;
};
