// FileAuthentication of a signed 1 MiB PE32+ image (its signer's root in "db") against a "dbx"
// of 4,096 SHA-256 entries, through Security2 of the driver on the emulated platform with the
// OpenSSL signature verification service, beside OpenSSL's raw SHA-256 + SHA-384 + SHA-512 of
// the same bytes (and, for comparison, with no "dbx"). Counters: non_hash_us, FileAuthentication
// less the raw hashes (goal: under 100 us), and ratio; pkcs7_us and hash_regions_us, the time
// spent inside the service's two members, and driver_us, what is left: the driver's own work.
// pkcs7_us in parts: parse_us, the first operation on the signature (op 6, where the service
// parses it, OpenSSL decoding the embedded certificates' keys), and verify_us, the "db"
// questions (op 1: the signature's RSA verification and its chain to the entry). The service's
// parsed signatures are dropped between iterations, so each one parses and verifies afresh.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "imageauth/ImageAuth.h"
#include "imageauth/SecurityProtocols.h"
#include "sim/platform/Platform.h"
#include "sim/services/BlockIo.h"
#include "sim/services/SignatureVerification.h"
#include "sim/services/TestImages.h"
#include "sim/services/VerificationReady.h"
#include "support/uefi/Guids.h"
#include "support/uefi/ImageSecurityDatabase.h"

namespace {

using namespace sim::testimages;

struct Fixture {
  Bytes image;
  Bytes db;
  Bytes dbx;
};

const Fixture& Inputs() {
  static const Fixture f = [] {
    Fixture x;
    SigningKit kit;
    kit.MakeRoot("root");
    kit.MakeCert("leaf", "root");
    x.image = kit.SignSbsign(BuildPe({.sections = {Section{Bytes(1 << 20, 0x90)}}}), "leaf");
    x.db = SignatureList(EFI_CERT_X509_GUID, {kit.Der("root")});
    std::vector<Bytes> entries;
    for (uint32_t i = 0; i < 4096; ++i) {
      Bytes e(32, 0);
      for (int b = 0; b < 4; ++b) e[b] = static_cast<uint8_t>(i >> (8 * b));
      entries.push_back(e);
    }
    x.dbx = SignatureList(EFI_CERT_SHA256_GUID, entries);
    return x;
  }();
  return f;
}

// The service as the driver sees it, timing each member on its way to the OpenSSL model.
struct TimedService {
  SIGNATURE_VERIFICATION_PROTOCOL protocol;
  SIGNATURE_VERIFICATION_PROTOCOL* inner;
  double pkcs7Seconds;
  double hashSeconds;
  double parseSeconds;   // op 6
  double verifySeconds;  // op 1
};
TimedService gTimed;

EFI_STATUS EFIAPI TimedReserved(SIGNATURE_VERIFICATION_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI TimedPkcs7(SIGNATURE_VERIFICATION_PROTOCOL*, const void* signedData, UINTN signedDataSize,
                             const void* cert, UINTN certSize, void** data, UINTN* dataSize, UINT8 op, UINT32 flags) {
  auto start = std::chrono::steady_clock::now();
  EFI_STATUS s = gTimed.inner->Pkcs7Operation(gTimed.inner, signedData, signedDataSize, cert, certSize, data, dataSize,
                                              op, flags);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  gTimed.pkcs7Seconds += seconds;
  if (op == static_cast<UINT8>(Pkcs7Op::DigestAlgorithm)) gTimed.parseSeconds += seconds;
  if (op == static_cast<UINT8>(Pkcs7Op::VerifyDb)) gTimed.verifySeconds += seconds;
  return s;
}
EFI_STATUS EFIAPI TimedHash(SIGNATURE_VERIFICATION_PROTOCOL*, const EFI_GUID* algorithm, UINTN count,
                            const UINT64* addresses, const UINTN* lengths, UINT8* digest) {
  auto start = std::chrono::steady_clock::now();
  EFI_STATUS s = gTimed.inner->HashRegions(gTimed.inner, algorithm, count, addresses, lengths, digest);
  gTimed.hashSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return s;
}

double RawHashesSeconds(const Bytes& bytes) {
  auto start = std::chrono::steady_clock::now();
  unsigned char out[64];
  unsigned int len;
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha512()})
    EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FileAuthenticationSigned1MiB(benchmark::State& state) {
  const Fixture& in = Inputs();
  sim::Platform platform;
  const uint32_t attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, in.db);
  if (state.range(0) != 0) platform.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, in.dbx);
  if (ImageAuthDriverEntry(platform.CoreImageHandle(), platform.SystemTable()) != EFI_SUCCESS) {
    state.SkipWithError("driver start failed");
    return;
  }
  platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  sim::BlockIo stick(platform, {.path = sim::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(3, 0).End(), .removable = true});
  const std::vector<uint8_t> path = sim::DevicePathBuilder(stick.Path()).File(u"\\EFI\\BOOT\\BOOTX64.EFI").End();
  sim::SignatureVerificationService service(platform);
  gTimed = {{TimedReserved, TimedPkcs7, TimedHash}, service.Interface(), 0, 0, 0, 0};
  platform.InstallProtocol(SIGNATURE_VERIFICATION_PROTOCOL_GUID, &gTimed.protocol);
  sim::VerificationReady ready(platform);
  ready.Install();
  auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(platform.FindProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  Bytes buffer = in.image;

  double authSeconds = 0, hashSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    EFI_STATUS status = security2->FileAuthentication(security2, sim::AsDevicePath(path), buffer.data(), buffer.size(), FALSE);
    authSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != EFI_SUCCESS) {
      state.SkipWithError("the signed image was refused");
      break;
    }
    state.PauseTiming();
    hashSeconds += RawHashesSeconds(buffer);
    service.ClearLog();
    service.ForgetParsedSignatures();  // each time a first sight of the signature
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["auth_us"] = authSeconds / n * 1e6;
  state.counters["raw_hashes_us"] = hashSeconds / n * 1e6;
  state.counters["non_hash_us"] = (authSeconds - hashSeconds) / n * 1e6;
  state.counters["ratio"] = authSeconds / hashSeconds;
  // Inside the service: the PKCS#7 work (parsing, two RSA verifications, the chain) and the
  // region hashing; what is left is the driver's own work.
  state.counters["pkcs7_us"] = gTimed.pkcs7Seconds / n * 1e6;
  state.counters["parse_us"] = gTimed.parseSeconds / n * 1e6;
  state.counters["verify_us"] = gTimed.verifySeconds / n * 1e6;
  state.counters["hash_regions_us"] = gTimed.hashSeconds / n * 1e6;
  state.counters["driver_us"] = (authSeconds - gTimed.pkcs7Seconds - gTimed.hashSeconds) / n * 1e6;
}
// The argument: 4096 for the dbx of 4,096 entries, 0 for no dbx (what the entries cost).
BENCHMARK(BM_FileAuthenticationSigned1MiB)->Arg(4096)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
