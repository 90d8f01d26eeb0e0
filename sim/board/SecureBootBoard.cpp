#include "sim/board/SecureBootBoard.h"

#include "sim/platform/Platform.h"
#include "support/uefi/Guids.h"

namespace sim {

SecureBootComponents::SecureBootComponents(Platform& platform) : verification_(platform), measurement_(platform) {
  const uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, attributes, {1});
  platform.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE_GUID, attributes, {1});
  // The board has a TPM 2.0 only; it asks for the boot disk to be measured all the same.
  platform.SetPcd(PCD_TOKEN_MEASURE_DISK, true);
  core_ = {
      {"SignatureVerificationProtocol (OpenSSL)", SIGNATURE_VERIFICATION_PROTOCOL_GUID, verification_.Interface(), ""},
      {"ImageMeasurementProtocol", IMAGE_MEASUREMENT_PROTOCOL_GUID, measurement_.Interface(), ""},
  };
}

}  // namespace sim
