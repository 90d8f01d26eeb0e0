// The default board's Secure Boot side: the signature verification service (OpenSSL) and the
// image measurement component that ImageAuthDriver consumes, and the Secure Boot variables the
// board ships with. The board runs in audit mode (SecureBoot 1, AuditMode 1) with empty
// databases: every image is judged and what the judgement found is recorded in the image
// execution information table, but no load is refused for it, since the board's sample images
// are unsigned. `dxesim verify` answers the question for a real image and real databases. The
// board asks for disk measurement (PCD 487) though it has no TPM 1.2 protocol.
#pragma once

#include <vector>

#include "sim/board/DefaultBoard.h"
#include "sim/services/ImageMeasurement.h"
#include "sim/services/SignatureVerification.h"

namespace sim {

class SecureBootComponents {
 public:
  explicit SecureBootComponents(Platform& platform);
  // Installed before any driver is dispatched.
  const std::vector<BoardProtocol>& CoreProtocols() const { return core_; }
  SignatureVerificationService& Verification() { return verification_; }
  ImageMeasurementService& Measurement() { return measurement_; }

 private:
  SignatureVerificationService verification_;
  ImageMeasurementService measurement_;
  std::vector<BoardProtocol> core_;
};

}  // namespace sim
