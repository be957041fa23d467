#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "broker_test_support.hpp"

// A session whose input queue overflows: what the broker acknowledged reaches
// the child once, and what it refused never does.
namespace mox::broker::testing {

namespace {

std::size_t count_of(std::string_view text, std::string_view marker) {
  std::size_t count = 0;
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1))
    ++count;
  return count;
}

std::string marker(std::uint64_t op) { return fmt::format("<op {}>", op); }

TEST(BrokerInputFault, NothingDroppedFromAFullQueueIsAcknowledged) {
  TempHome home;
  ServedBroker served = ServedBroker::serve({.home = home, .input_queue_depth = 2});
  TestClient client(served.pipe);
  // The child reads nothing until the gate opens, so the queue behind it fills up.
  const fs::path gate = home.root() / "gate";
  SeenOutput seen = spawn_gated(client, gate, "cat");
  const std::string padding = big_input();

  std::vector<std::uint64_t> acknowledged;
  std::vector<std::uint64_t> refused;
  for (std::uint64_t op = 1; op <= 30; ++op) {
    auto [kind, message] = send_journaled(client, seen, op, marker(op) + "\n" + padding);
    if (kind == "applied-now") {
      acknowledged.push_back(op);
    } else {
      EXPECT_EQ(kind, "error") << op;
      EXPECT_EQ(message, "input enqueue failed: input queue full") << op;
      refused.push_back(op);
    }
  }
  ASSERT_FALSE(refused.empty()) << "the queue never filled";
  ASSERT_FALSE(acknowledged.empty());

  // Once the child drains what was queued, a last line comes back behind all of it.
  std::ofstream{gate}.flush();
  ASSERT_TRUE(testkit::eventually(
      [&] { return send_journaled(client, seen, 1000, "<end>\n").first == "applied-now"; }, 10s));
  ASSERT_TRUE(wait_for_output(client, seen, "<end>"));
  for (const auto op : acknowledged) EXPECT_EQ(count_of(seen.text, marker(op) + "\r"), 1u) << op;
  for (const auto op : refused) EXPECT_EQ(count_of(seen.text, marker(op) + "\r"), 0u) << op;
}

}  // namespace
}  // namespace mox::broker::testing
