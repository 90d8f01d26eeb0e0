/*
 * Installs a null interface once, keeping the handle for later calls.
 */
#include "sim/services/SmmReadyToLock.h"

namespace sim {

EFI_HANDLE SmmReadyToLock::Install() {
  if (!handle_) handle_ = platform_.InstallProtocol(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
  return handle_;
}

}  // namespace sim
