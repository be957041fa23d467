#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "broker_test_support.hpp"
#include "fake_net_host.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/testkit/broker_process.hpp"

namespace mox::programs {
// The path of dial_log_broker in this build.
extern const char* const dial_log_broker;
}  // namespace mox::programs

// A broker killed outright while a journaled effect runs: the one that takes
// its journal over repeats none of the effects that were done.
namespace mox::broker::testing {

namespace {

using json = record::json::Value;
using testkit::BrokerProcess;

std::string text_of(const fs::path& path) {
  auto text = platform::text_file::read(path);
  return text ? *text : std::string{};
}

std::size_t lines_of(const fs::path& path) {
  const std::string text = text_of(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void send_dial(TestClient& client, std::uint64_t op, char peer) {
  client.send("net-dial",
              json{{"addr", FakeNetHost::addr_of(FakeNetHost::node_hex(peer))}, {"op_id", op}});
}

// The kind of the answer to a journaled dial and, for "net-dialed", whether it ran now.
std::string dial(TestClient& client, std::uint64_t op, char peer) {
  send_dial(client, op, peer);
  auto reply = client.next(5s);
  if (!reply) return "no reply";
  if (reply->kind == "error") return "error: " + message_of(*reply);
  auto dialed = record::read<msg::NetDialed>(reply->payload);
  if (!dialed) return "bad reply";
  return dialed->applied_now ? "applied-now" : "applied-before";
}

constexpr std::string_view kGone =
    "error: net-dial op already applied but its connection is no longer held (broker restarted); "
    "retry with a fresh op_id";

TEST(BrokerJournalFault, AKillBetweenPendingAndDoneRepeatsNothingThatWasDone) {
  TempHome home;
  const fs::path dials = home.root() / "dials.log";
  const fs::path journal = effects_log_path(home);
  const std::string peers = "12345";
  std::string expected_dials;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t base = 10 * static_cast<std::uint64_t>(round);
    std::optional<BrokerProcess> broker(std::in_place, home, programs::dial_log_broker,
                                        std::vector{dials.string()});
    TestClient client(broker->pipe());
    // What the killed brokers did is known and not run again.
    for (std::uint64_t earlier = 0; earlier < base; earlier += 10) {
      for (std::uint64_t op = earlier + 1; op <= earlier + peers.size(); ++op)
        EXPECT_EQ(dial(client, op, 'c'), kGone) << op;
      if (earlier + 10 < base) {
        EXPECT_EQ(dial(client, earlier + 9, 'c'), kGone);
      }
    }
    // The one that hung when its broker was killed never finished: it may run now.
    if (round > 0) {
      EXPECT_EQ(dial(client, base - 10 + 9, 'c'), "applied-now");
      expected_dials += FakeNetHost::node_hex('c') + "\n";
    }

    for (std::uint64_t op = base + 1; op <= base + peers.size(); ++op) {
      EXPECT_EQ(dial(client, op, peers[op - base - 1]), "applied-now");
      EXPECT_EQ(dial(client, op, peers[op - base - 1]), "applied-before");
      expected_dials += FakeNetHost::node_hex(peers[op - base - 1]) + "\n";
    }
    send_dial(client, base + 9, 'f');
    expected_dials += FakeNetHost::node_hex('f') + "\n";
    ASSERT_TRUE(testkit::eventually([&] { return text_of(dials) == expected_dials; }));
    EXPECT_TRUE(text_of(journal).ends_with(fmt::format("PENDING 0 {} net-dial\n", base + 9)));
    broker.reset();
  }
  EXPECT_EQ(lines_of(dials), 3 * (peers.size() + 1) + 2);
}

}  // namespace
}  // namespace mox::broker::testing
