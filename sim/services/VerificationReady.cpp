/*
 * Publishes the marker interface through the platform and counts only the successful
 * installations.
 */
#include "sim/services/VerificationReady.h"

namespace sim {

EFI_HANDLE VerificationReady::Install() {
  EFI_HANDLE h = platform_.InstallProtocol(VERIFICATION_READY_PROTOCOL_GUID, &interface_);
  if (h) ++installations_;
  return h;
}

}  // namespace sim
