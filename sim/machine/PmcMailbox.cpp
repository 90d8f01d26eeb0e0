/*
 * Settles a command's outcome the moment it is written but shows it only through later status
 * reads. Write picks the result and arms the busy count; Read counts it down, then returns the
 * stored status. The request register must be filled before the command register, because Write
 * takes the request from the register file at that moment.
 */
#include "sim/machine/PmcMailbox.h"

namespace sim {

bool PmcMailbox::Read(RegisterFile& file, uint64_t offset, unsigned width, uint64_t& value) {
  if (offset != STATUS) return false;
  if (forever_) {
    // A NeverReady command stays here until the next command write clears the flag.
    value = BUSY;
  } else if (busyLeft_ > 0) {
    // With the default count of 2, reads one and two show busy and the third shows the outcome.
    --busyLeft_;
    value = BUSY;
  } else {
    value = status_;
  }
  return true;
}

bool PmcMailbox::Write(RegisterFile& file, uint64_t offset, unsigned width, uint64_t value) {
  if (offset == STATUS) return true;  // read-only
  if (offset != COMMAND) return false;
  const uint32_t request = static_cast<uint32_t>(file.Get(REQUEST, 4));
  commands_.push_back(request);
  busyLeft_ = busyReads_;
  forever_ = false;
  for (uint64_t r = RESPONSE; r < RESPONSE + 16; r += 4) file.Set32(r, 0);
  // The push above has already counted this command, so the first one looks up number 1.
  auto failure = failures_.find(static_cast<unsigned>(commands_.size()));
  auto reg = registers_.find(request);
  if (failure != failures_.end() && failure->second == Failure::NeverReady) {
    forever_ = true;
  } else if (static_cast<uint32_t>(value) != READ_REGISTER || reg == registers_.end() || failure != failures_.end()) {
    status_ = ERROR;
  } else {
    status_ = 0;
    file.Set32(RESPONSE, reg->second);
  }
  return true;
}

}  // namespace sim
