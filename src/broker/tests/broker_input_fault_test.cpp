#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "broker_test_support.hpp"
#include "inject.hpp"

// A session whose input queue overflows: what the broker acknowledged reaches
// the child once, and what it refused never does, until a retry of its op_id.
namespace mox::broker::testing {

namespace {

constexpr std::string_view kTypist = "typist";

// How a session's queue comes to refuse input typed with op_ids.
struct FullQueueCase {
  std::string_view name;
  std::uint64_t depth = kDefaultInputQueueDepth;
  std::uint64_t bytes = kInputQueueBytes;
  // What is typed: this many inputs of this size.
  std::uint64_t inputs = 0;
  std::size_t input_bytes = 64 * 1024;
  // Typed until the queue refuses one, before the inputs above.
  bool fill_first = false;
  // The inputs are typed while a translation job runs, and so are held.
  bool during_job = false;
  // The child reads all along; else only once everything is typed.
  bool child_reads = false;
};

void PrintTo(const FullQueueCase& c, std::ostream* out) { *out << c.name; }

class BrokerInputFault : public ::testing::TestWithParam<FullQueueCase> {};

TEST_P(BrokerInputFault, NothingDroppedFromAFullQueueIsAcknowledged) {
  const FullQueueCase& c = GetParam();
  TempHome home;
  // A job waits for inputs of up to megabytes each: under a sanitizer on a
  // loaded machine they take longer to come than the usual commit deadline.
  ServedBroker served = ServedBroker::serve({.home = home,
                                             .input_queue_depth = c.depth,
                                             .input_queue_bytes = c.bytes,
                                             .inject_commit_deadline = 60s});
  TestClient client(served.pipe);
  const fs::path gate = home.root() / "gate";
  SeenOutput seen = spawn_gated(
      client, gate, "cat", std::string(kTypist),
      c.during_job ? std::optional<std::string>(programs::translator_fixture) : std::nullopt);
  if (c.child_reads) std::ofstream{gate}.flush();

  std::uint64_t op = 0;
  std::vector<std::uint64_t> acknowledged;
  std::vector<std::uint64_t> refused;
  auto type = [&](std::size_t size) {
    ++op;
    auto [kind, message] = send_journaled(client, seen, op, op_input(op, size));
    if (kind == "applied-now") {
      acknowledged.push_back(op);
    } else {
      EXPECT_EQ(kind, "error") << op;
      EXPECT_EQ(message, "input enqueue failed: input queue full") << op;
      refused.push_back(op);
    }
  };
  while (c.fill_first && refused.empty() && op < 30) type(64 * 1024);
  if (c.fill_first) {
    ASSERT_FALSE(refused.empty()) << "the queue never filled";
  }

  if (c.during_job) {
    // The job waits for the notice of each input typed during it, and of one more.
    std::string script;
    for (std::uint64_t i = 0; i <= c.inputs; ++i) script += "#await-input\n";
    start_job(client, seen, kTypist, home.root() / "held", script + "{\"commit\":true}");
  }
  for (std::uint64_t i = 0; i < c.inputs; ++i) type(c.input_bytes);
  if (c.during_job) {
    client.send_record("input", input_request(seen.session, ""));
    // The next job begins once the first has released what it held.
    start_job(client, seen, kTypist, home.root() / "released", "{\"commit\":true}");
  }

  // Once the child drains what was queued, a last line comes back behind all of it.
  std::ofstream{gate}.flush();
  ASSERT_TRUE(testkit::eventually(
      [&] { return send_journaled(client, seen, 1000, "<end>\n").first == "applied-now"; }, 10s));
  ASSERT_TRUE(wait_for_output(client, seen, "<end>"));
  for (const auto acked : acknowledged)
    EXPECT_EQ(occurrences(seen.text, op_marker(acked) + "\r"), 1u) << "acknowledged " << acked;
  for (const auto dropped : refused)
    EXPECT_EQ(occurrences(seen.text, op_marker(dropped) + "\r"), 0u) << "refused " << dropped;
  ASSERT_FALSE(refused.empty()) << "nothing was refused";

  // A refused key is still pending: its retry applies it, once.
  const std::uint64_t retried = refused.front();
  EXPECT_EQ(send_journaled(client, seen, retried, op_input(retried, c.input_bytes)).first,
            "applied-now");
  ASSERT_TRUE(wait_for_output(client, seen, op_marker(retried) + "\r"));
  EXPECT_EQ(send_journaled(client, seen, retried, "again\n").first, "applied-before");
  ASSERT_TRUE(testkit::eventually(
      [&] { return send_journaled(client, seen, 1001, "<end-2>\n").first == "applied-now"; }));
  ASSERT_TRUE(wait_for_output(client, seen, "<end-2>"));
  EXPECT_EQ(occurrences(seen.text, op_marker(retried) + "\r"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerInputFault,
    ::testing::Values(
        // Typed straight into a queue of two chunks that the child does not drain.
        FullQueueCase{.name = "TypedIntoAFullQueue", .depth = 2, .inputs = 30},
        // Held during a job past the byte bound, with a child that reads all along.
        FullQueueCase{.name = "HeldPastTheByteBound",
                      .bytes = 4u << 20,
                      .inputs = 6,
                      .input_bytes = 1u << 20,
                      .during_job = true,
                      .child_reads = true},
        // Held during a job while the queue it is released into is full.
        FullQueueCase{.name = "HeldForAFullQueue",
                      .depth = 2,
                      .inputs = 5,
                      .fill_first = true,
                      .during_job = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mox::broker::testing
