#include <gtest/gtest.h>

#include "mox/platform/process_rules.hpp"
#include "mox/testkit/process_counts.hpp"

int main(int argc, char** argv) {
  mox::testkit::note_runtime_threads();
  mox::platform::process_rules::install();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
