#include <gtest/gtest.h>

#include <cstdlib>

#include "mox/platform/process_rules.hpp"
#include "mox/testkit/process_counts.hpp"

int main(int argc, char** argv) {
  mox::testkit::note_runtime_threads();
  mox::platform::process_rules::install();
  // No test may ask a time server outside this machine.
  ::setenv("MOX_NTP_SERVER", "off", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
