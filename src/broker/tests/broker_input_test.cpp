#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "broker_test_support.hpp"
#include "mox/store/info.hpp"
#include "mox/store/perch.hpp"

namespace mox::broker::testing {

namespace msg = wire::msg;
namespace net = wire::net;

namespace {

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(BrokerInput, AFullQueueMarksThePerchOnceFailsTheJournaledInputAndARetryLands) {
  TempHome home;
  const fs::path perch = home.perch_dir("agent");
  fs::create_directories(perch);
  ASSERT_TRUE(store::info::write_info(
      perch, store::info::InfoJson::create("agent", "now", 1, "s", "online")));
  const fs::path record = home.perch_info_path("agent");

  ServedBroker served = ServedBroker::serve({.home = home, .input_queue_depth = 2});
  TestClient client(served.pipe);
  // The child reads nothing until the gate opens, so the queue behind it fills up.
  const fs::path gate = home.root() / "gate";
  SeenOutput seen = spawn_gated(client, gate, "cat", "agent");
  const std::string text = big_input();

  std::uint64_t dropped_op = 0;
  for (std::uint64_t op = 1; op <= 20 && !dropped_op; ++op) {
    auto [kind, message] = send_journaled(client, seen, op, text);
    if (kind == "error") {
      EXPECT_EQ(message, "input enqueue failed: input queue full");
      dropped_op = op;
    }
  }
  ASSERT_NE(dropped_op, 0u) << "the queue never filled";
  EXPECT_EQ(backpressure_of(perch), true);
  const ino_t marked = inode_of(record);
  EXPECT_EQ(send_journaled(client, seen, 100, text).first, "error");
  EXPECT_EQ(inode_of(record), marked) << "a second drop rewrote the record";

  // Once the child drains its input, the same op_id goes through.
  std::ofstream{gate}.flush();
  std::string retried;
  for (int attempt = 0; attempt < 100 && retried != "applied-now"; ++attempt) {
    retried = send_journaled(client, seen, dropped_op, text + "retry-landed\n").first;
    if (retried != "applied-now") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(retried, "applied-now");
  // Everything queued has reached the child once the retry's last line comes back.
  ASSERT_TRUE(wait_for_output(client, seen, "retry-landed"));
  EXPECT_EQ(backpressure_of(perch), std::nullopt);
  const ino_t cleared = inode_of(record);
  EXPECT_NE(cleared, marked);
  EXPECT_EQ(send_journaled(client, seen, dropped_op, text).first, "applied-before");
  EXPECT_EQ(send_journaled(client, seen, 200, "x\n").first, "applied-now");
  EXPECT_EQ(inode_of(record), cleared) << "an accepted chunk rewrote the record again";
}

// A few large inputs to a child that reads none fill the queue long before its
// 4096 places: the broker holds no more bytes of them than its bound, and the
// input past that fails as a full queue does, unacknowledged.
TEST(BrokerInput, TheQueueIsBoundInBytesToo) {
  TempHome home;
  constexpr std::uint64_t kBound = 4u << 20;
  ServedBroker served = ServedBroker::serve({.home = home, .input_queue_bytes = kBound});
  TestClient client(served.pipe);
  SeenOutput seen{spawn_session(client, "sh", {"-c", "stty -echo; exec sleep 1000"}), ""};
  std::string chunk = big_input();
  while (chunk.size() < kBound / 4) chunk += chunk;
  chunk.resize(kBound / 4);
  chunk.back() = '\n';
  for (std::uint64_t op = 1; op <= kBound / chunk.size(); ++op)
    ASSERT_EQ(send_journaled(client, seen, op, chunk).first, "applied-now") << op;
  auto [kind, message] = send_journaled(client, seen, 100, chunk);
  EXPECT_EQ(kind, "error");
  EXPECT_EQ(message, "input enqueue failed: input queue full");
  EXPECT_EQ(send_journaled(client, seen, 101, "").first, "applied-now");
}

TEST(BrokerInput, ABadEndpointNeverReachesARecordOutsideTheOwlery) {
  TempHome home;
  const fs::path outside = home.root() / "x";
  fs::create_directories(outside);
  ASSERT_TRUE(store::info::write_info(outside,
                                      store::info::InfoJson::create("x", "now", 1, "s", "online")));
  const std::string before = store::info::to_text(*store::info::read_info(outside));

  ServedBroker served = ServedBroker::start(home);
  TestClient client(served.pipe);
  const auto id = spawn_session(client, "sh", {"-c", "echo still-runs; exec cat"}, "../../x");
  EXPECT_TRUE(output_contains(client, id, "still-runs"));
  TestClient viewer(served.pipe);
  viewer.send_record("subscribe",
                     msg::SubscribeReq{id, 0, net::AttachIntent::Viewer, std::nullopt});
  ASSERT_TRUE(viewer.saw_all({"size", "subscribed"}));
  EXPECT_EQ(store::info::to_text(*store::info::read_info(outside)), before);
}

}  // namespace
}  // namespace mox::broker::testing
