// DevicePathPolicyProtocol of the board's policy component: CheckDevicePath answers from a
// script (a status and a result per call, or one answer for every call) and records each path
// it was asked about.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sim/platform/Platform.h"
#include "support/uefi/DevicePathPolicy.h"

namespace sim {

struct DevicePathPolicyAnswer {
  EFI_STATUS status = EFI_SUCCESS;
  uint32_t result = 0;  // 1 (DEVICE_PATH_POLICY_BLOCKED) blocks the path
};

class DevicePathPolicy {
 public:
  explicit DevicePathPolicy(Platform& platform);
  ~DevicePathPolicy();
  DevicePathPolicy(const DevicePathPolicy&) = delete;
  DevicePathPolicy& operator=(const DevicePathPolicy&) = delete;

  // Installs the protocol on a new handle. Returns the handle, or null.
  EFI_HANDLE Install();
  // Every later call answers this, once the scripted answers are used up.
  void AnswerAlways(DevicePathPolicyAnswer answer);
  void Script(std::vector<DevicePathPolicyAnswer> answers);
  // The paths asked about, as bytes (end node included); an unreadable path is recorded empty.
  const std::vector<std::vector<uint8_t>>& Calls() const;
  DEVICE_PATH_POLICY_PROTOCOL* Protocol();

  struct State;

 private:
  Platform& platform_;
  std::unique_ptr<State> state_;
};

}  // namespace sim
