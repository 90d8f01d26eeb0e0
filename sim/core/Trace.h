// What happened during a simulated boot, in order: POST codes, debug messages, protocol installs,
// variable writes, status codes, events. Models append; tests assert sequences; dxesim reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/Clock.h"

namespace sim {

struct TraceEvent {
  uint64_t timeNs;
  std::string kind;  // "post", "message", "install", "variable", "status", "event", "image", ...
  std::string text;
};

class Trace {
 public:
  explicit Trace(const Clock& clock) : clock_(clock) {}

  // A trace that does not record drops what is added; callers that build costly text ask
  // Recording() first. A fuzz harness turns recording off: millions of inputs would fill it.
  void SetRecording(bool on) { recording_ = on; }
  bool Recording() const { return recording_; }
  void Add(std::string_view kind, std::string text) {
    if (recording_) events_.push_back({clock_.Nanoseconds(), std::string(kind), std::move(text)});
  }
  const std::vector<TraceEvent>& Events() const { return events_; }
  std::vector<std::string> Of(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }
  void Clear() { events_.clear(); }

 private:
  const Clock& clock_;
  std::vector<TraceEvent> events_;
  bool recording_ = true;
};

}  // namespace sim
