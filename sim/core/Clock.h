// The emulated platform's virtual clock. Nothing in the simulation sleeps: time moves only when
// a model advances it (a PM-timer read, Stall, a delay), so long firmware waits cost no real time.
#pragma once

#include <cstdint>

namespace sim {

class Clock {
 public:
  uint64_t Nanoseconds() const { return now_; }
  void Advance(uint64_t nanoseconds) { now_ += nanoseconds; }

 private:
  uint64_t now_ = 0;
};

}  // namespace sim
