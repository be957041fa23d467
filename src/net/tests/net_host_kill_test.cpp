#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mox/platform/base64.hpp"
#include "mox/platform/hex.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/store/peer_addresses.hpp"
#include "mox/store/roster.hpp"
#include "mox/store/subnet.hpp"
#include "mox/testkit/broker_process.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/kill_host_peers.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/testkit/wait.hpp"

namespace mox::programs {
// The path of net_kill_host in this build.
extern const char* const net_kill_host;
}  // namespace mox::programs

// A network host killed outright mid-stream and mid-pairing: the broker that
// takes its home over repeats nothing that was done, sends nothing on a
// stream that is not the one it was meant for, and every record file holds
// the state before or the state after, never a torn or a half one.
namespace mox::net::testing {
namespace {

namespace fs = std::filesystem;
namespace peers = kill_host;
using namespace std::chrono_literals;
using json = record::json::Value;
using store::roster::RosterStore;
using store::subnet::SubnetStore;
using testkit::BrokerProcess;

// The state changes of a killed process may take a while under a sanitizer.
constexpr auto kPatience = 30s;

std::string text_of(const fs::path& path) {
  auto text = platform::text_file::read(path);
  return text ? *text : std::string{};
}

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; ++at)
    if (at == 0 || text[at - 1] == '\n') ++count;
  return count;
}

// A brain of the host's broker: requests and their answers, with the data of
// every subscribed stream gathered as it passes, its seqs checked to run
// without a gap.
class Brain {
 public:
  explicit Brain(const std::string& pipe) : client_(pipe, wire::frame::Role::Brain, kPatience) {}

  // The answer to the request, "error: {message}" for an error, none for none.
  std::optional<wire::frame::Envelope> ask(std::string kind, json payload = nullptr) {
    client_.send(std::move(kind), std::move(payload));
    return answer();
  }
  void tell(std::string kind, json payload) { client_.send(std::move(kind), std::move(payload)); }

  std::optional<wire::frame::Envelope> answer() {
    for (;;) {
      auto frame = client_.next(kPatience);
      if (!frame || !take(*frame)) return frame;
    }
  }

  // Until the stream's data is `text`, reading the frames that come meanwhile.
  bool stream_holds(std::uint64_t stream, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (data_[stream] != text && data_[stream].size() < text.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto frame = client_.next(left);
      if (!frame) return false;
      if (!take(*frame)) ADD_FAILURE() << "unasked " << frame->kind;
    }
    return data_[stream] == text;
  }
  const std::string& data(std::uint64_t stream) { return data_[stream]; }

  // Until `count` presence events came, reading the frames that come meanwhile.
  const std::vector<json>& presence(std::size_t count) {
    while (presence_.size() < count) {
      auto frame = client_.next(kPatience);
      if (!frame) break;
      if (!take(*frame)) ADD_FAILURE() << "unasked " << frame->kind;
    }
    return presence_;
  }

 private:
  // Whether the frame was one of a subscription.
  bool take(const wire::frame::Envelope& frame) {
    if (frame.kind == "net-presence-event") {
      presence_.push_back(frame.payload);
      return true;
    }
    if (frame.kind == "net-stream-eof") return true;
    if (frame.kind != "net-stream-data") return false;
    const auto stream = frame.payload["stream_id"].get<std::uint64_t>();
    EXPECT_EQ(frame.payload["seq"].get<std::uint64_t>(), next_seq_[stream]++) << stream;
    const auto bytes = platform::base64::decode(frame.payload["data_b64"].get<std::string>());
    data_[stream].append(bytes->begin(), bytes->end());
    return true;
  }

  wire::client::FrameClient client_;
  std::map<std::uint64_t, std::string> data_;
  std::map<std::uint64_t, std::uint64_t> next_seq_;
  std::vector<json> presence_;
};

std::string describe(const std::optional<wire::frame::Envelope>& frame) {
  if (!frame) return "no answer";
  if (frame->kind == "error") return "error: " + frame->payload["message"].get<std::string>();
  if (frame->payload.contains("applied_now"))
    return frame->kind + (frame->payload["applied_now"].get<bool>() ? " now" : " before");
  return frame->kind;
}

std::uint64_t field(const std::optional<wire::frame::Envelope>& frame, const char* name) {
  if (!frame || !frame->payload.contains(name)) {
    ADD_FAILURE() << "no " << name << " in " << describe(frame);
    return 0;
  }
  return frame->payload[name].get<std::uint64_t>();
}

class NetHostKill : public ::testing::Test {
 protected:
  void SetUp() override {
    SubnetStore subnets;
    subnets.subnets = {
        {std::string(peers::kMeshSubnet), platform::hex::encode(peers::seed_bytes(5)), 5,
         std::nullopt, std::nullopt, "t0", false},
        {"work", platform::hex::encode(peers::seed_bytes(7)), 1, std::nullopt, std::nullopt, "t0",
         false}};
    ASSERT_TRUE(subnets.save(home_));
    RosterStore roster;
    roster.upsert({peers::hex_of(4), "work", "desk", "m-4", std::nullopt, "1", 1});
    ASSERT_TRUE(roster.save(home_));
    old_subnets_ = text_of(home_.subnet_path());
    old_roster_ = text_of(home_.roster_path());
    old_work_ = *SubnetStore::load(home_).find("work");
  }

  BrokerProcess& start(const std::string& stop) {
    return host_.emplace(home_, programs::net_kill_host, std::vector{log_.string(), stop});
  }
  void kill() { host_.reset(); }

  bool logged(const std::string& line) {
    return testkit::eventually([&] { return count_lines(text_of(log_), line) > 0; }, kPatience);
  }
  std::size_t times_logged(const std::string& line) { return count_lines(text_of(log_), line); }

  // The records as they must be once the mesh peer's link was proved: its
  // member merged beside ours, the subnet on the peer's seed with ours as the previous.
  void expect_mesh_records() {
    const auto subnets = SubnetStore::load(home_);
    ASSERT_EQ(subnets.subnets.size(), 2u) << text_of(home_.subnet_path());
    const auto* lab = subnets.find(peers::kMeshSubnet);
    ASSERT_TRUE(lab);
    EXPECT_EQ(lab->seed_hex, platform::hex::encode(peers::seed_bytes(6)));
    EXPECT_EQ(lab->epoch, 6u);
    EXPECT_EQ(lab->prev_seed_hex, platform::hex::encode(peers::seed_bytes(5)));
    EXPECT_EQ(*subnets.find("work"), old_work_);
    expect_roster_members({{"work", peers::hex_of(4)}, {"lab", peers::hex_of(peers::kMeshNode)}});
  }

  void expect_roster_members(std::multiset<std::pair<std::string, std::string>> expected) {
    const auto roster = RosterStore::load(home_);
    std::multiset<std::pair<std::string, std::string>> members;
    for (const auto& member : roster.members) members.insert({member.subnet, member.pubkey_hex});
    EXPECT_EQ(members, expected) << text_of(home_.roster_path());
  }

  testkit::TempHome home_;
  const fs::path log_ = home_.root() / "kill.log";
  std::optional<BrokerProcess> host_;
  std::string old_subnets_, old_roster_;
  store::subnet::SubnetRecord old_work_;
};

json mesh_dial(std::uint64_t op) {
  return {{"addr", endpoint::to_json(peers::addr_of(peers::kMeshNode))}, {"op_id", op}};
}

json send_line(std::uint64_t stream, const std::string& line, std::uint64_t op) {
  const std::string text = line + "\n";
  return {{"stream_id", stream},
          {"data_b64", platform::base64::encode(std::string_view(text))},
          {"finish", false},
          {"op_id", op}};
}

constexpr std::string_view kDialGone =
    "error: net-dial op already applied but its connection is no longer held (broker restarted); "
    "retry with a fresh op_id";
constexpr std::string_view kOpenGone =
    "error: stream-open op already applied but its stream is no longer held (broker restarted); "
    "retry with a fresh op_id";

// What one life of the host did before it was killed.
struct Life {
  std::uint64_t dial_op = 0, open_op = 0, stream = 0;
  std::vector<std::uint64_t> sent_ops;  // each acknowledged as run now
  std::uint64_t in_flight_op = 0;       // asked for just before the kill
  std::string in_flight_line;
};

TEST_F(NetHostKill, AHostKilledMidStreamRepeatsNoSendAndSendsNothingOnAnotherStream) {
  std::optional<Life> killed;
  std::vector<std::string> acknowledged;
  for (std::uint64_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Brain brain(start("none").pipe());
    const std::uint64_t base = 100 * (round + 1);

    std::optional<std::uint64_t> loopback_stream;
    if (killed) {
      // This life's own streams first, so that the killed life's stream ids
      // may name streams again.
      const auto loopback = field(brain.ask("net-dial-loopback"), "conn_id");
      loopback_stream = field(brain.ask("net-stream-open", {{"conn_id", loopback}}), "stream_id");
      brain.tell("net-stream-subscribe", {{"stream_id", *loopback_stream}, {"from_seq", 0}});

      EXPECT_EQ(describe(brain.ask("net-dial", mesh_dial(killed->dial_op))), kDialGone);
      EXPECT_EQ(
          describe(brain.ask("net-stream-open", {{"conn_id", 1}, {"op_id", killed->open_op}})),
          kOpenGone);
      for (const auto op : killed->sent_ops)
        EXPECT_EQ(describe(brain.ask("net-stream-send", send_line(killed->stream, "again", op))),
                  "net-sent before");
      // Whether it ran before the kill is not known; it must not run now.
      const auto in_flight =
          describe(brain.ask("net-stream-send", send_line(killed->stream, killed->in_flight_line,
                                                          killed->in_flight_op)));
      EXPECT_TRUE(in_flight == "net-sent before" || in_flight.starts_with("error: ")) << in_flight;
    }

    Life life;
    life.dial_op = base + 1;
    life.open_op = base + 2;
    const auto dialed = brain.ask("net-dial", mesh_dial(life.dial_op));
    ASSERT_EQ(describe(dialed), "net-dialed now");
    const auto conn = field(dialed, "conn_id");
    life.stream = field(brain.ask("net-stream-open", {{"conn_id", conn}, {"op_id", life.open_op}}),
                        "stream_id");
    brain.tell("net-stream-subscribe", {{"stream_id", life.stream}, {"from_seq", 0}});
    std::string echoes;
    for (std::uint64_t i = 0; i < 2 * round + 1; ++i) {
      const std::string line = fmt::format("life{}-line{}", round, i);
      const std::uint64_t op = base + 10 + i;
      ASSERT_EQ(describe(brain.ask("net-stream-send", send_line(life.stream, line, op))),
                "net-sent now");
      life.sent_ops.push_back(op);
      acknowledged.push_back(line);
      echoes += "echo " + line + "\n";
    }
    // The peer's answers flow back while the host lives.
    EXPECT_TRUE(brain.stream_holds(life.stream, echoes)) << brain.data(life.stream);
    for (const auto& line : acknowledged) EXPECT_TRUE(logged("peer got " + line)) << line;
    if (loopback_stream) {
      EXPECT_EQ(brain.data(*loopback_stream), "");
    }

    life.in_flight_op = base + 99;
    life.in_flight_line = fmt::format("life{}-in-flight", round);
    brain.tell("net-stream-send", send_line(life.stream, life.in_flight_line, life.in_flight_op));
    kill();
    killed = life;
  }

  const std::string log = text_of(log_);
  for (const auto& line : acknowledged) EXPECT_EQ(times_logged("peer got " + line), 1u) << line;
  for (std::uint64_t round = 0; round < 4; ++round) {
    const auto line = fmt::format("peer got life{}-in-flight", round);
    EXPECT_LE(times_logged(line), 1u) << line;
  }
  EXPECT_EQ(times_logged("peer got again"), 0u) << log;
  expect_mesh_records();
}

TEST_F(NetHostKill, ABrainResumingPresenceAfterARestartGetsEveryEventOfTheNewLife) {
  std::uint64_t last_seen = 0;
  {
    Brain brain(start("none").pipe());
    brain.tell("net-presence-subscribe", {{"from_seq", 0}});
    ASSERT_EQ(describe(brain.ask("net-dial", mesh_dial(1))), "net-dialed now");
    const auto& events = brain.presence(1);
    ASSERT_EQ(events.size(), 1u);
    last_seen = events[0]["seq"].get<std::uint64_t>();
    kill();
  }
  // The new life has an event before the brain comes back and one after.
  Brain brain(start("none").pipe());
  const auto before = field(brain.ask("net-dial", mesh_dial(2)), "conn_id");
  brain.tell("net-presence-subscribe", {{"from_seq", last_seen + 1}});
  const auto after = field(brain.ask("net-dial", mesh_dial(3)), "conn_id");
  const auto& events = brain.presence(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["conn_id"], before);
  EXPECT_EQ(events[1]["conn_id"], after);
  EXPECT_EQ(events[1]["seq"], events[0]["seq"].get<std::uint64_t>() + 1);
  for (const auto& event : events) {
    EXPECT_EQ(event["kind"], "connected");
    EXPECT_GT(event["seq"].get<std::uint64_t>(), last_seen);
  }
}

TEST_F(NetHostKill, AHostKilledWhileTheSeedProofSavesLeavesEachRecordWholeAndTakesItOnce) {
  // The dial merges the mesh peer's roster, then adopts its newer seed.
  std::uint64_t op = 0;
  for (const std::string stop : {"merged", "adopted"}) {
    SCOPED_TRACE(stop);
    SetUp();
    ++op;
    {
      Brain brain(start(stop).pipe());
      brain.tell("net-dial", mesh_dial(op));
      ASSERT_TRUE(logged("at " + stop));
      kill();
    }
    expect_roster_members({{"work", peers::hex_of(4)}, {"lab", peers::hex_of(peers::kMeshNode)}});
    if (stop == "merged") {
      EXPECT_EQ(text_of(home_.subnet_path()), old_subnets_);
    } else {
      expect_mesh_records();
    }

    Brain brain(start("none").pipe());
    // The dial cut off by the kill runs again, and takes nothing twice.
    EXPECT_EQ(describe(brain.ask("net-dial", mesh_dial(op))), "net-dialed now");
    expect_mesh_records();
    kill();
    fs::remove(log_);
  }
}

// Which of the three records a pair-join writes hold their new state.
struct Written {
  bool peer_addrs = false, subnets = false, roster = false;
  friend bool operator==(const Written&, const Written&) = default;
};

std::string describe(const Written& written) {
  return fmt::format("peer-addrs {}, subnets {}, roster {}", written.peer_addrs, written.subnets,
                     written.roster);
}

// A join of the seed holder's subnet at its address.
json pair_join_request() {
  return {{"subnet", peers::kPairSubnet},
          {"code", peers::kCode},
          {"responder_addr", endpoint::to_json(peers::holder_addr())}};
}

class NetHostKillMidPairing : public NetHostKill {
 protected:
  // Each record is either as it was or as the join leaves it; anything else fails.
  Written records() {
    Written written;
    written.peer_addrs = fs::exists(home_.peer_addresses_path());
    if (written.peer_addrs) {
      const auto addrs = store::peer_addresses::PeerAddrStore::load(home_).addrs;
      EXPECT_EQ(addrs.size(), 1u) << text_of(home_.peer_addresses_path());
      EXPECT_TRUE(addrs.contains(peers::hex_of(peers::kHolderNode)));
    }
    written.subnets = text_of(home_.subnet_path()) != old_subnets_;
    if (written.subnets) {
      const auto subnets = SubnetStore::load(home_);
      EXPECT_EQ(subnets.subnets.size(), 3u) << text_of(home_.subnet_path());
      const auto* den = subnets.find(peers::kPairSubnet);
      EXPECT_TRUE(den && den->seed_hex == platform::hex::encode(peers::holder_seed()) &&
                  den->epoch == peers::kHolderEpoch)
          << text_of(home_.subnet_path());
    }
    written.roster = text_of(home_.roster_path()) != old_roster_;
    if (written.roster) {
      const auto self = peers::hex_of(peers::kHostNode);
      expect_roster_members({{"work", peers::hex_of(4)},
                             {"den", peers::hex_of(peers::kHolderNode)},
                             {"lab", self},
                             {"work", self},
                             {"den", self}});
    }
    return written;
  }

  void pair_join(Brain& brain) {
    const auto joined = brain.ask("pair-join", pair_join_request());
    ASSERT_EQ(describe(joined), "pair-joined") << text_of(log_);
    EXPECT_EQ(joined->payload["detail"], "joined subnet 'den'");
  }
};

TEST_F(NetHostKillMidPairing, EveryRecordIsOldOrNewAndAJoinAfterTheRestartWritesEachOnce) {
  const Written none, all{true, true, true};
  const struct {
    std::string stop;
    std::optional<Written> left;  // none: the kill races the saves
  } cases[] = {
      // The ceremony, at each of the joiner's frames and the seed holder's verdict.
      {"hello", none},
      {"spake1", none},
      {"confirm", none},
      {"done", none},
      // The Seed frame is sent: the host is killed as soon as it is seen.
      {"seed", std::nullopt},
      // Between the saves, in their order.
      {"peer-addrs.json", Written{true, false, false}},
      {"subnet.json", Written{true, true, false}},
      {"roster.json", all},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.stop);
    fs::remove(home_.peer_addresses_path());
    SetUp();
    {
      Brain brain(start(row.stop).pipe());
      brain.tell("pair-join", pair_join_request());
      ASSERT_TRUE(logged("at " + row.stop));
      kill();
    }
    const auto left = records();
    if (row.left) {
      EXPECT_EQ(left, *row.left) << describe(left);
    } else {
      // Whatever was saved was saved in order.
      EXPECT_TRUE(left.peer_addrs >= left.subnets && left.subnets >= left.roster) << describe(left);
    }

    Brain brain(start("none").pipe());
    pair_join(brain);
    EXPECT_EQ(records(), all);
    kill();
    fs::remove(log_);
  }
}

}  // namespace
}  // namespace mox::net::testing
