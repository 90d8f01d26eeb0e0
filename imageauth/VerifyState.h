// The state of the Secure Boot decision and the measurement hand-off: one record per image load
// of the driver (value-initialised by VerifyStateReset), and the internal operations shared by
// the image validation and digest (PeImage.cpp), the signature databases (SignatureDb.cpp), the
// execution information table (ExecutionInfo.cpp), the decision (Verify.cpp) and the measurement
// hand-off (Measure.cpp).
#pragma once

#include "imageauth/AuthHandlers.h"
#include "support/uefi/ImageMeasurement.h"
#include "support/uefi/ImageSecurityDatabase.h"
#include "support/uefi/Pcd.h"
#include "support/uefi/SignatureVerification.h"

// ---- Image validation and the Authenticode digest.

inline constexpr UINT16 IMAGE_DOS_SIGNATURE = 0x5A4D;  // "MZ"
inline constexpr UINT16 IMAGE_TE_SIGNATURE = 0x5A56;   // "VZ"
inline constexpr UINT32 IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr UINT16 IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr UINT16 IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
inline constexpr UINTN IMAGE_SECTION_HEADER_SIZE = 40;
inline constexpr UINTN TE_HEADER_SIZE = 40;
// Offsets of the security data directory entry from the PE header.
inline constexpr UINTN PE32_SECURITY_DIRECTORY = 152;
inline constexpr UINTN PE32PLUS_SECURITY_DIRECTORY = 168;
// Regions of one Authenticode digest: headers (two or three), sections, trailing data.
inline constexpr UINTN MAX_HASH_REGIONS = 27;

// The group of checks a validation was in when it stopped (None after a success).
enum class ImageCheck : UINT8 {
  None,
  Headers,            // the DOS header and the 264 bytes at the PE header are readable
  Signature,          // PE or TE signature, optional header magic
  DataDirectories,    // NumberOfRvaAndSizes and SizeOfOptionalHeader
  ImageSize,          // SizeOfImage and SizeOfHeaders against the section table
  SecurityDirectory,  // the certificate table lies inside the file
  Machine,
  Sections,           // each section's raw data lies inside the file, after the headers
  DebugDirectory,     // the debug directory entries are readable
  TeHeader,           // StrippedSize, BaseOfCode and the TE data directory
};

// What a validation found.
struct ImageInfo {
  ImageCheck Failed;  // where a failed validation stopped
  UINT32 PeOffset;  // O: the PE (or TE) header
  bool IsTe;
  UINT16 Machine;
  UINT16 ImageType;  // Subsystem
  UINT64 ImageAddress;
  UINT32 SizeOfImage;
  UINT32 SectionAlignment;
  UINT32 SizeOfHeaders;
};

// Validates the headers, sections and debug directory of the image in [buffer, buffer + size).
// Returns: EFI_SUCCESS with *info filled; EFI_INVALID_PARAMETER (a read outside the image) or
// EFI_UNSUPPORTED (a header value out of range); *info is then unspecified.
EFI_STATUS ValidateImage(const void* buffer, UINTN size, ImageInfo* info);

// Digest algorithm indices 0..3; 4 means no digest.
inline constexpr UINT32 HASH_ALGORITHM_COUNT = 4;
inline constexpr UINT32 HASH_NONE = 4;
struct HashAlgorithm {
  UINT32 DigestSize;
  const EFI_GUID* HashGuid;       // passed to HashRegions
  const EFI_GUID* SignatureType;  // EFI_CERT_SHA* of the databases
};
extern const HashAlgorithm kHashAlgorithms[HASH_ALGORITHM_COUNT];

struct ImageDigest {
  UINT32 AlgorithmIndex;  // HASH_NONE when no digest is held
  UINT32 Size;
  EFI_GUID SignatureType;
  UINT8 Digest[64];
};

// The image being judged.
struct CurrentImage {
  const UINT8* Buffer;
  UINTN Size;
  UINT32 PeOffset;
};

// Computes the image's Authenticode digest with algorithm `index` into gVerify.Digest through the
// service's HashRegions. Returns true when the digest is held; on failure the digest is reset to
// none, so no later step can use a zeroed buffer.
bool HashImage(UINT32 index);
void ResetImageDigest();

// ---- Signature databases.

struct DbAuthorityPair {
  UINT32 Offset;  // of the authorising EFI_SIGNATURE_DATA from the start of the "db" data
  UINT32 Size;    // its list's SignatureSize
};

// Returns: EFI_SUCCESS with *data (pool, freed by the caller) and *size; EFI_NOT_FOUND,
// EFI_OUT_OF_RESOURCES or the variable service's error with *data NULL.
EFI_STATUS ReadDatabaseVariable(const CHAR16* name, const EFI_GUID* vendor, void** data, UINTN* size);
// Returns: the service's error for the algorithm query; EFI_UNSUPPORTED for an unknown algorithm;
// EFI_SECURITY_VIOLATION when the digest cannot be computed; EFI_SUCCESS with the digest held.
EFI_STATUS HashForSignature(const void* signedData, UINTN signedDataSize);
enum class DatabaseOp : UINT8 { Db = 1, Dbx = 12, Dbt = 16 };
bool CheckSignatureDatabase(const void* signedData, UINTN signedDataSize, DatabaseOp op);
enum class DigestDatabase : UINT8 { Db, Dbx };
bool CheckDigestDatabase(DigestDatabase which);
// From HoldDatabases to ReleaseDatabases (one verification) each database variable is read at
// most once: a successful read is kept for the later scans of the same image, and
// ReleaseDatabases frees the copies. Outside that span every scan reads the variable afresh.
void HoldDatabases();
void ReleaseDatabases();
// Returns: EFI_SUCCESS with *seconds since 1970-01-01 00:00:00; EFI_INVALID_PARAMETER and 0.
EFI_STATUS TimeToSeconds(const EFI_TIME& time, UINT64* seconds);

// ---- Image execution information table.

inline constexpr UINT32 EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED = 1;
inline constexpr UINT32 EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED = 2;
inline constexpr UINT32 EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND = 4;
inline constexpr UINT32 EFI_IMAGE_EXECUTION_POLICY_FAILED = 5;
inline constexpr UINT32 EFI_IMAGE_EXECUTION_INITIALIZED = 8;

void AddImageExecutionRecord(UINT32 action, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* devicePath,
                             const void* signature, UINTN signatureSize);
// Returns: EFI_SUCCESS with *list (zeroed boot-services pool, freed by the caller) and *listSize;
// EFI_INVALID_PARAMETER when the list's sizes would not fit its 32-bit fields;
// EFI_OUT_OF_RESOURCES.
EFI_STATUS CreateSignatureList(const void* data, UINTN dataSize, const EFI_GUID* type, void** list, UINTN* listSize);
void RecordCertificateList(const void* list, UINTN listSize, UINT32 action, const CHAR16* name,
                           const EFI_DEVICE_PATH_PROTOCOL* devicePath);

// Bytes of the path's nodes before its end, as the execution information table stores them: the
// walk stops at the end-of-entire-path node or at a node of type 0 or of a length below 4 (the
// stored copy then ends there, with an end node of its own).
UINTN DevicePathNodesSize(const EFI_DEVICE_PATH_PROTOCOL* path);

// ---- The Secure Boot state.

// On each installation of the readiness protocol: the per-origin policies, "SecureBoot" (enabled
// when it cannot be read), the verification service, and VerifyImageHandler registered once (a
// failed registration is tried again at the next installation).
void ReadSecureBootState();

// A database variable as read during the verification in progress.
struct DatabaseCopy {
  void* Data;  // pool; null until a read succeeded
  UINTN Size;
};
inline constexpr UINTN DATABASE_COUNT = 3;  // db, dbx, dbt

// ---- The record.

struct VerifyState {
  BOOLEAN SecureBootEnabled;
  bool VerifyRegistered;  // VerifyImageHandler is in the table
  UINT8 Policy[5];        // per ImageOrigin: 0 always execute, 4 deny on a security violation
  SIGNATURE_VERIFICATION_PROTOCOL* Service;
  CurrentImage Image;
  ImageDigest Digest;
  INT64 DbtSigningTime;  // seconds since 1970; 0 when no time stamp verified
  DbAuthorityPair Authority;
  // The databases read for the image being judged (see HoldDatabases).
  bool DatabasesHeld;
  DatabaseCopy Databases[DATABASE_COUNT];
  // Tables this driver installed (never a table of another component).
  void* ExecutionInfoTable;
  UINTN ExecutionInfoSize;
  UINT32* DbAuthorityRecord;
  IMAGE_MEASUREMENT_PROTOCOL* Measurement;
  PCD_PROTOCOL* Pcd;
};

extern VerifyState gVerify;
