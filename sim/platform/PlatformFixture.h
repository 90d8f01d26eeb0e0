// What host tests of driver code share: a GoogleTest fixture that owns one sim::Platform per
// test with the support frame bound to its system table, and assertions over what the platform
// saw (driver mistakes, memory left outstanding). Header only; a test that includes it links
// sim_platform and support_core.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "sim/platform/Platform.h"
#include "support/frame/Frame.h"

namespace sim {

// Passes when the platform recorded no driver mistake; lists them otherwise.
inline ::testing::AssertionResult NoMistakes(const Platform& p) {
  if (p.Mistakes().empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << p.Mistakes().size() << " driver mistake(s):";
  for (const std::string& m : p.Mistakes()) failure << "\n  " << m;
  return failure;
}

// Passes when every pool buffer and page the platform handed out has been given back, and no
// driver mistake was recorded.
inline ::testing::AssertionResult NothingOutstanding(const Platform& p) {
  if (p.OutstandingPools() != 0 || p.OutstandingPages() != 0)
    return ::testing::AssertionFailure() << p.OutstandingPools() << " pool buffer(s) and " << p.OutstandingPages()
                                         << " page(s) outstanding";
  return NoMistakes(p);
}

// A fresh platform for each test; FrameInit has run with its system table.
class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() { Renew(); }

  Platform& platform() { return *platform_; }

  // Destroys the platform (only one is live at a time) and builds a new one with `options`;
  // the frame is bound to the new system table.
  Platform& Renew(PlatformOptions options = {}) {
    platform_.reset();
    platform_.emplace(std::move(options));
    FrameInit(platform_->SystemTable());
    return *platform_;
  }

 private:
  std::optional<Platform> platform_;
};

}  // namespace sim
