#include "mox/platform/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

TEST(Channel, AProducerLearnsWhetherASendWouldBeTakenAndWaitsForRoom) {
  using namespace std::chrono_literals;
  using Result = Channel<std::string>::SendResult;
  Channel<std::string> channel(1);
  EXPECT_EQ(channel.would_send(), Result::Sent);
  EXPECT_EQ(channel.size(), 0u);
  ASSERT_EQ(channel.try_send("a"), Result::Sent);
  EXPECT_EQ(channel.would_send(), Result::Full);

  const auto before = std::chrono::steady_clock::now();
  channel.wait_for_room_until(before + 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  std::thread taker([&] {
    std::this_thread::sleep_for(20ms);
    (void)channel.recv();  // only the room it leaves matters
  });
  channel.wait_for_room_until(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(channel.would_send(), Result::Sent);
  taker.join();

  // Full and closed: nothing will make room, and nothing is waited for.
  ASSERT_EQ(channel.try_send("b"), Result::Sent);
  channel.close();
  EXPECT_EQ(channel.would_send(), Result::Closed);
  const auto closed = std::chrono::steady_clock::now();
  channel.wait_for_room_until(closed + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
}

}  // namespace
}  // namespace mox::platform
