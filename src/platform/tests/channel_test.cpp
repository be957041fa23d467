#include "mox/platform/channel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mox::platform {
namespace {

// The last item is taken by a full channel, behind what it holds.
TEST(Channel, TheLastItemComesAfterEveryOtherEvenWhenFull) {
  using Result = Channel<std::string>::SendResult;
  Channel<std::string> channel(2);
  ASSERT_EQ(channel.try_send("a"), Result::Sent);
  ASSERT_EQ(channel.try_send("b"), Result::Sent);
  ASSERT_EQ(channel.try_send("c"), Result::Full);
  EXPECT_TRUE(channel.close_with("last"));
  EXPECT_FALSE(channel.close_with("again"));
  EXPECT_EQ(channel.try_send("d"), Result::Closed);
  for (const char* expected : {"a", "b", "last"}) EXPECT_EQ(channel.recv(), expected);
  EXPECT_EQ(channel.recv(), std::nullopt);
}

}  // namespace
}  // namespace mox::platform
