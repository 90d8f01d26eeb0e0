/*
 * Answers CheckDevicePath from a queue of scripted answers, then from one standing answer once the
 * queue is empty, and keeps a copy of each path asked about. The class methods fill a State that
 * also holds the protocol structure, and the static callback gets back to that State from its This
 * pointer.
 */
#include "sim/services/DevicePathPolicy.h"

#include "sim/platform/PlatformImpl.h"

namespace sim {

struct DevicePathPolicy::State {
  // Must stay the first member, because CheckDevicePath casts This straight to State.
  DEVICE_PATH_POLICY_PROTOCOL protocol{};
  std::deque<DevicePathPolicyAnswer> script;
  DevicePathPolicyAnswer always;
  std::vector<std::vector<uint8_t>> calls;
};

namespace {

EFI_STATUS EFIAPI Reserved(DEVICE_PATH_POLICY_PROTOCOL*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI CheckDevicePath(DEVICE_PATH_POLICY_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* path,
                                  UINT32* result) {
  // Rejected calls return before the record and the script are touched, so they use up no answer.
  if (!This || !path || !result) return EFI_INVALID_PARAMETER;
  auto& s = *reinterpret_cast<DevicePathPolicy::State*>(This);
  const size_t size = DevicePathSize(path);
  const auto* bytes = reinterpret_cast<const uint8_t*>(path);
  s.calls.emplace_back(bytes, bytes + size);
  DevicePathPolicyAnswer answer = s.always;
  if (!s.script.empty()) {
    answer = s.script.front();
    s.script.pop_front();
  }
  *result = answer.result;
  return answer.status;
}

}  // namespace

DevicePathPolicy::DevicePathPolicy(Platform& platform) : platform_(platform), state_(std::make_unique<State>()) {
  state_->protocol.Reserved = reinterpret_cast<void*>(Reserved);
  state_->protocol.CheckDevicePath = CheckDevicePath;
}

DevicePathPolicy::~DevicePathPolicy() = default;

EFI_HANDLE DevicePathPolicy::Install() { return platform_.InstallProtocol(DEVICE_PATH_POLICY_PROTOCOL_GUID, &state_->protocol); }
void DevicePathPolicy::AnswerAlways(DevicePathPolicyAnswer answer) { state_->always = answer; }
void DevicePathPolicy::Script(std::vector<DevicePathPolicyAnswer> answers) {
  // Replaces any answers still queued instead of adding to them.
  state_->script.assign(answers.begin(), answers.end());
}
const std::vector<std::vector<uint8_t>>& DevicePathPolicy::Calls() const { return state_->calls; }
DEVICE_PATH_POLICY_PROTOCOL* DevicePathPolicy::Protocol() { return &state_->protocol; }

}  // namespace sim
