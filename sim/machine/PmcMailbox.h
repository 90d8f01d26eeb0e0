// The power-management controller's command mailbox, a behaviour of the PMC register file at
// 0xFE000000: request registers at 0x80-0x8C, the command register at 0x00, the status at 0x04
// (bit 0 busy, bit 1 error) and the response at 0x90-0x9C. Command 0x20A0 reads the controller
// register named at 0x80; the status stays busy for a few reads, then shows the outcome.
// Failures can be scripted per command: an error answer, or a controller that never finishes.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/machine/Devices.h"

namespace sim {

class PmcMailbox : public RegisterBehaviour {
 public:
  static constexpr uint64_t COMMAND = 0x00, STATUS = 0x04, REQUEST = 0x80, RESPONSE = 0x90;
  static constexpr uint32_t READ_REGISTER = 0x000020A0;
  static constexpr uint32_t BUSY = 0x1, ERROR = 0x2;

  enum class Failure { Error, NeverReady };

  // The controller's registers, read through the mailbox; unknown registers answer an error.
  void SetRegister(uint32_t offset, uint32_t value) { registers_[offset] = value; }
  // Status reads that show busy before each command completes.
  void SetBusyReads(unsigned reads) { busyReads_ = reads; }
  // Command number n (from 1) fails.
  void FailCommand(unsigned n, Failure failure) { failures_[n] = failure; }

  // The register offsets of the commands given so far, in order.
  const std::vector<uint32_t>& Commands() const { return commands_; }

  bool Read(RegisterFile&, uint64_t offset, unsigned width, uint64_t& value) override;
  bool Write(RegisterFile&, uint64_t offset, unsigned width, uint64_t value) override;

 private:
  std::map<uint32_t, uint32_t> registers_;
  std::map<unsigned, Failure> failures_;
  std::vector<uint32_t> commands_;
  unsigned busyReads_ = 2;
  unsigned busyLeft_ = 0;
  bool forever_ = false;
  uint32_t status_ = 0;
};

}  // namespace sim
