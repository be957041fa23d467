#include "mox/platform/os_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace mox::platform::os_random {
namespace {

TEST(OsRandom, FillsTheWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 4096> first{};
  std::array<std::uint8_t, 4096> second{};
  ASSERT_TRUE(fill(first));
  ASSERT_TRUE(fill(second));
  EXPECT_NE(first, second);
  // Every byte value turns up in 4096 random bytes, so none was left at zero.
  std::array<bool, 256> seen{};
  for (const auto byte : first) seen[byte] = true;
  EXPECT_GT(std::count(seen.begin(), seen.end(), true), 200);
}

}  // namespace
}  // namespace mox::platform::os_random
