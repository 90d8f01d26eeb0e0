// The signature-list scans on arbitrary "db", "dbx" and "dbt" contents: the certificate scan for
// each database and the digest walk of "db" and "dbx", with a digest held for every algorithm
// in turn. Input: two bytes of "db" length, two of "dbx" length, then the three variables. Every
// read must stay inside the variable read (AddressSanitizer) and every buffer be given back.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "imageauth/VerifyState.h"
#include "sim/platform/Platform.h"
#include "sim/services/SignatureVerification.h"
#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t dbSize = std::min<size_t>(data[0] | (data[1] << 8), size - 4);
  const size_t dbxSize = std::min<size_t>(data[2] | (data[3] << 8), size - 4 - dbSize);
  const uint8_t* p = data + 4;
  std::vector<uint8_t> db(p, p + dbSize), dbx(p + dbSize, p + dbSize + dbxSize), dbt(p + dbSize + dbxSize, data + size);

  sim::Platform platform;
  FrameInit(platform.SystemTable());
  sim::SignatureVerificationService service(platform);
  const uint32_t attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, db);
  platform.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, dbx);
  platform.SetVariable(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, dbt);

  VerifyStateReset();
  gVerify.Service = service.Interface();
  static const uint8_t kSignature[] = {0x30, 0x03, 0x02, 0x01, 0x01};  // not a PKCS#7 signature
  for (UINT32 index = 0; index < HASH_ALGORITHM_COUNT; ++index) {
    gVerify.Digest.AlgorithmIndex = index;
    gVerify.Digest.Size = kHashAlgorithms[index].DigestSize;
    gVerify.Digest.SignatureType = *kHashAlgorithms[index].SignatureType;
    SetMem(gVerify.Digest.Digest, sizeof gVerify.Digest.Digest, static_cast<UINT8>(data[0] ^ index));
    (void)CheckDigestDatabase(DigestDatabase::Db);
    (void)CheckDigestDatabase(DigestDatabase::Dbx);
    for (DatabaseOp op : {DatabaseOp::Db, DatabaseOp::Dbx, DatabaseOp::Dbt})
      (void)CheckSignatureDatabase(kSignature, sizeof kSignature, op);
  }
  if (platform.OutstandingPools() != 0) {
    std::fprintf(stderr, "%zu pool buffer(s) left behind\n", platform.OutstandingPools());
    std::abort();
  }
  return 0;
}
