// The signature databases "db", "dbx" and "dbt": reading them (once per verification, however
// many scans ask), and the questions the decision asks of them. Certificate work goes to the
// signature verification service.
//
// Fail secure throughout: an unreadable or malformed "dbx" answers "revoked"; a list of a type a
// scan does not look for is stepped over by its size (it never hides the lists behind it).
#include "imageauth/VerifyState.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"

namespace {

constexpr CHAR16 kDb[] = u"db";
constexpr CHAR16 kDbx[] = u"dbx";
constexpr CHAR16 kDbt[] = u"dbt";

// One EFI_SIGNATURE_LIST of a database variable.
struct SignatureList {
  EFI_GUID Type;
  UINT32 ListSize;
  UINT32 HeaderSize;
  UINT32 SignatureSize;
  UINTN Offset;         // of the list from the start of the data
  UINTN EntriesOffset;  // of its first entry
  UINTN EntryCount;
};

enum class Walk { Next, End, Malformed };

// Reads the list at the reader's position and steps over it. Malformed: fewer than 28 bytes left,
// a list size beyond the data or below its header, or an entry size that cannot hold an owner.
Walk NextList(ByteReader* data, SignatureList* list) {
  if (data->Remaining() == 0) return Walk::End;
  if (data->Remaining() < SIGNATURE_LIST_HEADER_SIZE) return Walk::Malformed;
  list->Offset = data->Offset();
  if (!data->Bytes(&list->Type, sizeof(EFI_GUID)) || !data->U32(&list->ListSize) || !data->U32(&list->HeaderSize) ||
      !data->U32(&list->SignatureSize))
    return Walk::Malformed;
  UINT64 fixed = static_cast<UINT64>(SIGNATURE_LIST_HEADER_SIZE) + list->HeaderSize;
  if (list->ListSize < fixed || list->SignatureSize < SIGNATURE_DATA_OWNER_SIZE) return Walk::Malformed;
  if (list->ListSize > data->Size() - list->Offset) return Walk::Malformed;
  list->EntriesOffset = list->Offset + fixed;
  list->EntryCount = (list->ListSize - fixed) / list->SignatureSize;
  if (!data->Seek(list->Offset + list->ListSize)) return Walk::Malformed;
  return Walk::Next;
}

// The databases by their place in gVerify.Databases.
enum class Database : UINT8 { Db, Dbx, Dbt };
constexpr const CHAR16* kDatabaseNames[DATABASE_COUNT] = {kDb, kDbx, kDbt};

Database DatabaseOf(DatabaseOp op) {
  switch (op) {
    case DatabaseOp::Db: return Database::Db;
    case DatabaseOp::Dbx: return Database::Dbx;
    case DatabaseOp::Dbt: return Database::Dbt;
  }
  return Database::Dbx;
}

// The bytes of one database for one scan: the copy held for this verification, or a read of the
// scan's own (Owned, freed by EndRead).
struct DatabaseRead {
  const UINT8* Data;
  UINTN Size;
  void* Owned;
};

// Returns the read's status; on success read->Data may still be null or Size 0 (an empty
// variable). A read made while the databases are held becomes the held copy.
EFI_STATUS BeginRead(Database which, DatabaseRead* read) {
  *read = {};
  DatabaseCopy& held = gVerify.Databases[static_cast<UINTN>(which)];
  if (gVerify.DatabasesHeld && held.Data != nullptr) {
    read->Data = static_cast<const UINT8*>(held.Data);
    read->Size = held.Size;
    return EFI_SUCCESS;
  }
  void* buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status =
      ReadDatabaseVariable(kDatabaseNames[static_cast<UINTN>(which)], &EFI_IMAGE_SECURITY_DATABASE_GUID, &buffer, &size);
  if (EFI_ERROR(status)) return status;
  if (gVerify.DatabasesHeld && buffer != nullptr)
    held = {buffer, size};
  else
    read->Owned = buffer;
  read->Data = static_cast<const UINT8*>(buffer);
  read->Size = size;
  return EFI_SUCCESS;
}

void EndRead(DatabaseRead* read) {
  if (read->Owned != nullptr) PoolFree(read->Owned);
  *read = {};
}

enum class ListKind { Other, X509, Digest, X509Sha256, X509Sha384, X509Sha512 };

// The kinds each scan looks for: "dbt" answers only through time stamps on X.509 entries.
ListKind KindOf(const SignatureList& list, DatabaseOp op) {
  if (CompareGuid(&list.Type, &EFI_CERT_X509_GUID)) return ListKind::X509;
  if (op == DatabaseOp::Dbt) return ListKind::Other;
  if (gVerify.Digest.Size >= 32 && CompareGuid(&list.Type, &gVerify.Digest.SignatureType)) return ListKind::Digest;
  if (CompareGuid(&list.Type, &EFI_CERT_X509_SHA256_GUID)) return ListKind::X509Sha256;
  if (CompareGuid(&list.Type, &EFI_CERT_X509_SHA384_GUID)) return ListKind::X509Sha384;
  if (CompareGuid(&list.Type, &EFI_CERT_X509_SHA512_GUID)) return ListKind::X509Sha512;
  return ListKind::Other;
}

UINTN TbsHashSize(ListKind kind) {
  switch (kind) {
    case ListKind::X509Sha256: return 32;
    case ListKind::X509Sha384: return 48;
    case ListKind::X509Sha512: return 64;
    default: return 0;
  }
}

EFI_STATUS Pkcs7(const void* signedData, UINTN signedDataSize, const void* cert, UINTN certSize, UINTN* result,
                 DatabaseOp op) {
  void* digest = gVerify.Digest.Digest;
  UINTN size = gVerify.Digest.Size;
  EFI_STATUS status = gVerify.Service->Pkcs7Operation(gVerify.Service, signedData, signedDataSize, cert, certSize,
                                                      &digest, &size, static_cast<UINT8>(op), 3);
  *result = size;
  return status;
}

// True when the gVerify.Digest.Size bytes at `entry` are the image's digest. The first byte is
// compared here, so that the call is made only for the few entries of a long list that share it.
inline bool SameDigest(const UINT8* entry) {
  return entry[0] == gVerify.Digest.Digest[0] && CompareMem(entry, gVerify.Digest.Digest, gVerify.Digest.Size) == 0;
}

// The time-stamp question of one scan of "dbx": asked at most once.
struct TimeStampAnswer {
  bool Asked;
  bool Verified;
  INT64 SigningTime;
};

}  // namespace

EFI_STATUS ReadDatabaseVariable(const CHAR16* name, const EFI_GUID* vendor, void** data, UINTN* size) {
  *size = 0;
  return ReadVariableAlloc(name, vendor, data, size);
}

EFI_STATUS HashForSignature(const void* signedData, UINTN signedDataSize) {
  UINT8 index = HASH_NONE;
  void* out = &index;
  UINTN outSize = 0;
  EFI_STATUS status = gVerify.Service->Pkcs7Operation(gVerify.Service, signedData, signedDataSize, nullptr, 0, &out,
                                                      &outSize, static_cast<UINT8>(Pkcs7Op::DigestAlgorithm), 1);
  if (EFI_ERROR(status)) return status;
  if (index >= HASH_ALGORITHM_COUNT) return EFI_UNSUPPORTED;
  if (gVerify.Digest.AlgorithmIndex == index) return status;  // computed once per image
  if (!HashImage(index)) return EFI_SECURITY_VIOLATION;
  return status;
}

bool CheckSignatureDatabase(const void* signedData, UINTN signedDataSize, DatabaseOp op) {
  gVerify.DbtSigningTime = 0;
  const bool revoking = op == DatabaseOp::Dbx;
  DatabaseRead read;
  EFI_STATUS status = BeginRead(DatabaseOf(op), &read);
  if (status == EFI_NOT_FOUND) return false;
  if (EFI_ERROR(status)) return revoking;
  if (read.Data == nullptr || read.Size == 0) {
    EndRead(&read);
    return false;
  }

  ByteReader data(read.Data, read.Size);
  TimeStampAnswer stamp{};
  bool result = false;
  bool done = false;
  SignatureList list;
  while (!done) {
    Walk step = NextList(&data, &list);
    if (step == Walk::End) break;
    if (step == Walk::Malformed) {
      if (revoking) result = true;
      break;
    }
    ListKind kind = KindOf(list, op);
    if (kind == ListKind::Other) continue;
    UINTN hashSize = TbsHashSize(kind);
    if (hashSize != 0 && list.SignatureSize != SIGNATURE_DATA_OWNER_SIZE + hashSize + EFI_TIME_SIZE) {
      if (revoking) result = true;
      break;
    }
    for (UINTN i = 0; i < list.EntryCount && !done; ++i) {
      UINTN entry = list.EntriesOffset + i * list.SignatureSize;
      const UINT8* entryData = data.Data() + entry + SIGNATURE_DATA_OWNER_SIZE;
      UINTN entrySize = list.SignatureSize - SIGNATURE_DATA_OWNER_SIZE;
      if (kind == ListKind::Digest) {
        if (entrySize == gVerify.Digest.Size && SameDigest(entryData)) {
          result = true;
          done = true;
        }
        continue;
      }
      UINTN answer = 0;
      if (EFI_ERROR(Pkcs7(signedData, signedDataSize, entryData, entrySize, &answer, op))) continue;
      result = true;
      if (op == DatabaseOp::Db) {
        gVerify.Authority.Offset = static_cast<UINT32>(entry);
        gVerify.Authority.Size = list.SignatureSize;
        done = true;
      } else if (op == DatabaseOp::Dbt) {
        // Kept in 64 bits: a signed 32-bit count would wrap in 2038.
        gVerify.DbtSigningTime = static_cast<INT64>(answer);
        done = true;
      } else if (kind == ListKind::X509) {
        done = true;
      } else {
        // A dated revocation of a certificate: the image still passes when a time stamp proves
        // the signature older than the revocation.
        EFI_TIME when;
        CopyMem(&when, entryData + hashSize, sizeof when);
        UINT64 revokedAt = 0;
        if (EFI_ERROR(TimeToSeconds(when, &revokedAt))) revokedAt = 0;
        if (revokedAt == 0) {
          done = true;
          continue;
        }
        if (!stamp.Asked) {
          stamp.Asked = true;
          stamp.Verified = CheckSignatureDatabase(signedData, signedDataSize, DatabaseOp::Dbt);
          stamp.SigningTime = gVerify.DbtSigningTime;
        }
        if (!stamp.Verified || stamp.SigningTime <= 0 || static_cast<UINT64>(stamp.SigningTime) >= revokedAt) {
          done = true;
          continue;
        }
        result = false;
      }
    }
  }
  EndRead(&read);
  return result;
}

bool CheckDigestDatabase(DigestDatabase which) {
  const bool revoking = which == DigestDatabase::Dbx;
  DatabaseRead read;
  EFI_STATUS status = BeginRead(revoking ? Database::Dbx : Database::Db, &read);
  if (status == EFI_NOT_FOUND) return false;
  if (EFI_ERROR(status)) return revoking;
  if (read.Data == nullptr || read.Size == 0) {
    EndRead(&read);
    return false;
  }
  ByteReader data(read.Data, read.Size);
  bool result = false;
  SignatureList list;
  for (;;) {
    Walk step = NextList(&data, &list);
    if (step == Walk::End) break;
    if (step == Walk::Malformed) {
      result = revoking;
      break;
    }
    if (gVerify.Digest.Size == 0 || !CompareGuid(&list.Type, &gVerify.Digest.SignatureType) ||
        list.SignatureSize != gVerify.Digest.Size + SIGNATURE_DATA_OWNER_SIZE)
      continue;
    for (UINTN i = 0; i < list.EntryCount && !result; ++i)
      result = SameDigest(data.Data() + list.EntriesOffset + i * list.SignatureSize + SIGNATURE_DATA_OWNER_SIZE);
    if (result) break;
  }
  EndRead(&read);
  return result;
}

void HoldDatabases() { gVerify.DatabasesHeld = true; }

void ReleaseDatabases() {
  for (DatabaseCopy& copy : gVerify.Databases) {
    if (copy.Data != nullptr) PoolFree(copy.Data);
    copy = {};
  }
  gVerify.DatabasesHeld = false;
}

EFI_STATUS TimeToSeconds(const EFI_TIME& t, UINT64* seconds) {
  *seconds = 0;
  if (t.Year < 1970 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > 31 || t.Hour > 23 || t.Minute > 59 ||
      t.Second > 60)
    return EFI_INVALID_PARAMETER;
  static constexpr UINT16 kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  auto leap = [](UINT64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  UINT64 days = 0;
  for (UINT64 y = 1970; y < t.Year; ++y) days += leap(y) ? 366 : 365;
  days += kDaysBefore[t.Month - 1];
  if (t.Month > 2 && leap(t.Year)) days += 1;
  days += t.Day - 1;
  *seconds = days * 86400 + t.Hour * 3600ULL + t.Minute * 60ULL + t.Second;
  return EFI_SUCCESS;
}
