#include <gtest/gtest.h>

#include "mox/platform/process_rules.hpp"

int main(int argc, char** argv) {
  mox::platform::process_rules::install();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
