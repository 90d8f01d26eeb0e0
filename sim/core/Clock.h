// The emulated platform's virtual clock. Nothing in the simulation sleeps: time moves only when
// a model advances it (a PM-timer or TSC read, Stall, a delay), so long firmware waits cost no
// real time. A listener (the platform's timer events) names the next moment it must see; time
// that passes over it stops there first, so each timer period is seen on its own, as a timer
// interrupt would be, however long the advance.
#pragma once

#include <cstdint>

namespace sim {

class Clock {
 public:
  static constexpr uint64_t NEVER = ~0ULL;

  class Listener {
   public:
    // Called with the clock at the deadline; sets the next one (NEVER for none).
    virtual void DeadlineReached() = 0;

   protected:
    ~Listener() = default;
  };

  uint64_t Nanoseconds() const { return now_; }
  void Advance(uint64_t nanoseconds) {
    const uint64_t target = nanoseconds > NEVER - now_ ? NEVER : now_ + nanoseconds;
    while (listener_ != nullptr && deadline_ <= target) {
      const uint64_t due = deadline_;
      if (due > now_) now_ = due;
      listener_->DeadlineReached();
      if (deadline_ <= due) break;  // nothing later asked for: the next advance sees it again
    }
    if (now_ < target) now_ = target;
  }
  void SetListener(Listener* listener) { listener_ = listener; }
  void SetDeadline(uint64_t at) { deadline_ = at; }
  uint64_t Deadline() const { return deadline_; }

 private:
  uint64_t now_ = 0;
  uint64_t deadline_ = NEVER;
  Listener* listener_ = nullptr;
};

}  // namespace sim
