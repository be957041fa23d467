/*
 * Captures standard error and checks where a tag and its text end up: joined on one line there, or
 * handed separately to a sink put in their place. Each swap returns the sink it replaces, which is
 * how the test tells the default from its own.
 */
#include "mox/platform/diagnostic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mox::platform::diagnostic {
namespace {

TEST(Diagnostic, ALineGoesToStandardErrorOrToTheSwappedSink) {
  ::testing::internal::CaptureStderr();
  print("SOME_TAG: ", "what happened");
  print("OTHER:", "x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SOME_TAG: what happened\nOTHER:x\n");

  std::vector<std::string> seen;
  EXPECT_FALSE(swap_sink([&](std::string_view tag, std::string_view text) {
    seen.push_back(std::string(tag) + "|" + std::string(text));
  }));
  ::testing::internal::CaptureStderr();
  print("SOME_TAG: ", "swapped");
  // An empty sink brings standard error back; what comes out is the lambda, hence true. The line
  // printed before this went to `seen` alone.
  EXPECT_TRUE(swap_sink({}));
  print("SOME_TAG: ", "back");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SOME_TAG: back\n");
  EXPECT_EQ(seen, std::vector<std::string>{"SOME_TAG: |swapped"});
}

}  // namespace
}  // namespace mox::platform::diagnostic
