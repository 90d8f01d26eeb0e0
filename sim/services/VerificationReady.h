// VerificationReadyProtocol: the board's signal that the signature verification service is up
// and the Secure Boot variables may be read. It carries no members; each Install is a new
// installation on a new handle, as the producer would make after re-initialising the service.
#pragma once

#include "sim/platform/Platform.h"
#include "support/uefi/VerificationReady.h"

namespace sim {

class VerificationReady {
 public:
  explicit VerificationReady(Platform& platform) : platform_(platform) {}
  // Returns the new handle, or null.
  EFI_HANDLE Install();
  size_t Installations() const { return installations_; }

 private:
  Platform& platform_;
  size_t installations_ = 0;
  UINT64 interface_ = 0;  // a member-less interface still has an address
};

}  // namespace sim
