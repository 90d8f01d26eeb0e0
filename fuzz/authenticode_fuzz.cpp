// Image validation, the Authenticode digest and the Secure Boot decision on arbitrary image bytes
// (random images, and mutations of the signed images of the seed corpus): the decision walks the
// certificate table, hands each signature to the OpenSSL service and asks "db" (a certificate and
// a digest list) and "dbx". Every read must stay inside the image (AddressSanitizer), every
// signature must be released and nothing but the driver's own tables may be left allocated.
// The platform, the service and the databases are set up once per process; after each input the
// platform is rolled back to that (the driver's execution table and authority record go).
// Each input is verified twice (audit mode off, then on); the service keeps signatures it parsed
// by their exact bytes, so the second verification, and a later input whose mutation left the
// signature alone, ask OpenSSL nothing new (the answers are those of a fresh parse).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzPlatform.h"
#include "imageauth/VerifyState.h"
#include "sim/platform/Platform.h"
#include "sim/services/SignatureVerification.h"
#include "sim/services/TestImages.h"
#include "support/frame/Frame.h"
#include "support/uefi/Guids.h"

namespace {

constexpr uint32_t kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
sim::Platform* gPlatform;
sim::SignatureVerificationService* gService;
fuzzplatform::Holdings* gIdle;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gPlatform = new sim::Platform;
  gPlatform->trace().SetRecording(false);  // millions of inputs would fill it
  FrameInit(gPlatform->SystemTable());
  gService = new sim::SignatureVerificationService(*gPlatform);
  using sim::testimages::SignatureList;
  std::vector<uint8_t> db = SignatureList(EFI_CERT_SHA256_GUID, {std::vector<uint8_t>(32, 0x5A)});
  std::vector<uint8_t> x509 = SignatureList(EFI_CERT_X509_GUID, {std::vector<uint8_t>(64, 0x30)});
  db.insert(db.end(), x509.begin(), x509.end());
  gPlatform->SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAttributes, db);
  gPlatform->SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kAttributes,
                         SignatureList(EFI_CERT_SHA384_GUID, {std::vector<uint8_t>(48, 0xA5)}));
  gPlatform->DropHistory();
  gIdle = new fuzzplatform::Holdings(fuzzplatform::HoldingsOf(*gPlatform));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::Platform& platform = *gPlatform;
  sim::SignatureVerificationService& service = *gService;

  // The image in a buffer of exactly its size, so that any read past it is caught.
  // The handler validates it first (ValidateImage on the whole buffer).
  std::vector<uint8_t> image(data, data + size);

  VerifyStateReset();
  gVerify.Service = service.Interface();
  for (UINT8& p : gVerify.Policy) p = 4;
  gVerify.Policy[ORIGIN_FIRMWARE] = 0;
  // PciRoot(0x0)/Pci(0x14,0x0): no origin rule matches it, so the image is judged and recorded.
  static const uint8_t kPath[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
                                  0x01, 0x01, 0x06, 0x00, 0x00, 0x14, 0x7F, 0xFF, 0x04, 0x00};
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kPath);
  for (int audit = 0; audit < 2; ++audit) {
    platform.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE_GUID, kAttributes, {static_cast<uint8_t>(audit)});
    (void)VerifyImageHandler(0, audit ? path : nullptr, image.data(), image.size(), FALSE);
  }
  if (service.HeldSignatures() != 0) {
    std::fprintf(stderr, "a signature was not released\n");
    std::abort();
  }
  for (const sim::PoolBuffer& b : platform.Pools())
    if (b.buffer != gVerify.ExecutionInfoTable && b.buffer != gVerify.DbAuthorityRecord) {
      std::fprintf(stderr, "a pool buffer of %zu bytes was left behind\n", static_cast<size_t>(b.size));
      std::abort();
    }
  // Beside those two buffers only their configuration-table entries: no page range, interface or event.
  fuzzplatform::CheckOnlyKept(platform, *gIdle, {.tables = 2}, "an input");
  platform.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE_GUID, kAttributes, {});
  service.ClearLog();  // the service's record of calls, which would grow with every input
  fuzzplatform::RollBack(platform, *gIdle);
  return 0;
}
