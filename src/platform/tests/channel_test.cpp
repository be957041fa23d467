#include "mox/platform/channel.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mox::platform {
namespace {

TEST(Channel, TheLastItemComesAfterEveryOtherEvenWhenFull) {
  Channel<std::string> channel(2);
  ASSERT_EQ(channel.try_send("a"), Channel<std::string>::SendResult::Sent);
  ASSERT_EQ(channel.try_send("b"), Channel<std::string>::SendResult::Sent);
  ASSERT_EQ(channel.try_send("c"), Channel<std::string>::SendResult::Full);
  EXPECT_TRUE(channel.close_with("last"));
  EXPECT_FALSE(channel.close_with("again"));
  EXPECT_EQ(channel.try_send("d"), Channel<std::string>::SendResult::Closed);
  EXPECT_EQ(channel.recv(), "a");
  EXPECT_EQ(channel.recv(), "b");
  EXPECT_EQ(channel.recv(), "last");
  EXPECT_EQ(channel.recv(), std::nullopt);
}

}  // namespace
}  // namespace mox::platform
