// EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL: the core installs it once, at the point where SMM is
// about to be locked (after End of DXE, before any third-party code runs); it has no members.
#pragma once

#include "sim/platform/Platform.h"
#include "support/uefi/SmmReadyToLock.h"

namespace sim {

class SmmReadyToLock {
 public:
  explicit SmmReadyToLock(Platform& platform) : platform_(platform) {}
  // The one installation; a second call installs nothing and returns the first handle.
  EFI_HANDLE Install();
  bool Installed() const { return handle_ != nullptr; }

 private:
  Platform& platform_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
