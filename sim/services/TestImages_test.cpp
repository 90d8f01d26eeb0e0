// The shared test keys: their scratch folder does not outlive the process that made them.
#include "sim/services/TestImages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace sim::testimages {
namespace {

// Run only by the test below, in a process of its own.
TEST(StandardKit, DISABLED_PrintsItsFolder) { std::printf("kit folder: %s\n", StandardKit().Dir().c_str()); }

TEST(StandardKit, ItsFolderIsRemovedWhenTheProcessEnds) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string out;
  ASSERT_EQ(Shell("'" + self + "' --gtest_also_run_disabled_tests --gtest_filter=StandardKit.DISABLED_PrintsItsFolder", &out),
            0)
      << out;
  const std::string key = "kit folder: ";
  const size_t at = out.find(key);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string dir = out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  ASSERT_FALSE(dir.empty()) << out;
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir << " left behind";
}

}  // namespace
}  // namespace sim::testimages
