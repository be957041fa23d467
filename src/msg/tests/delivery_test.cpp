/*
 * Runs deliveries against a temporary home, with a real registry, real spools and loopback
 * sockets. Each test sets up some of the three things that decide the road, which are the perch's
 * files, a registry row and a listener, then checks the outcome and what was left behind. The side
 * effects matter as much as the outcome: a spooled text also raises the ".has-messages" marker,
 * and a refused one leaves nothing.
 */
#include "mox/msg/delivery.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "delivery_steps.hpp"
#include "mox/store/agent_registry.hpp"
#include "mox/store/spool.hpp"
#include "mox/testkit/dead_pid.hpp"
#include "mox/testkit/files.hpp"
#include "mox/testkit/tcp_listener.hpp"
#include "mox/testkit/temp_home.hpp"

namespace mox::msg::delivery {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using store::spool::SpoolMessage;
using testkit::write_file;
using Texts = std::vector<std::pair<std::string, std::string>>;  // sender, body

constexpr std::string_view kAgent = "owl-psyche";

class DeliveryTest : public ::testing::Test {
 protected:
  // The helpers below take the agent as a last argument, so that the table tests can give each
  // case a perch of its own and no case sees the files of another.
  fs::path perch(std::string_view agent = kAgent) const { return home_.perch_dir(agent); }

  void make_ready(std::string_view agent = kAgent) { write_file(home_.ready_path(agent), ""); }
  void write_info(std::string_view status, std::string_view agent = kAgent) {
    write_file(home_.perch_info_path(agent), R"({"status":")" + std::string(status) + R"("})");
  }

  // The agent side writes registry rows; no part of this system does.
  void register_agent(std::string_view address, std::uint32_t pid,
                      std::string_view agent = kAgent) {
    auto conn = store::agent_registry::open(registry_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, "
                      "'2026-01-01T00:00:00Z')",
                      {agent, address, static_cast<std::int64_t>(pid)}));
  }
  // Asks for the pid, so true means that a row is there and that it recorded one, as the rows made
  // above do.
  bool registered(std::string_view agent = kAgent) {
    return store::agent_registry::agent_pid(agent, registry_).has_value();
  }

  Texts spooled(std::string_view agent = kAgent) {
    // A perch that was never spooled to counts as holding no texts, without the spool being
    // opened.
    if (!fs::exists(perch(agent) / "spool.db")) return {};
    auto rows = store::spool::drain(perch(agent));
    EXPECT_TRUE(rows) << rows.error().to_string();
    Texts texts;
    for (const auto& row : rows.value_or(std::vector<SpoolMessage>{}))
      texts.emplace_back(row.from_id, row.body);
    return texts;
  }

  // The default sender is two bytes long, which the frame test below relies on for its header.
  [[nodiscard]] DeliveryResult deliver_now(std::string_view body, std::string_view agent = kAgent,
                                           std::string_view from = "ab") {
    return deliver(home_, agent, from, body, registry_);
  }

  // Must stay above registry_, which is initialized from it: members are set up in the order of
  // their declaration.
  testkit::TempHome home_;
  fs::path registry_ = home_.owlery_dir();
};

bool has_waiting_peer(const testkit::TcpListener& listener) {
  // A listening socket polls as readable once a connection waits to be accepted. The timeout of 0
  // makes this a look and not a wait, so it also works when nobody has connected.
  pollfd entry{listener.fd(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

TEST_F(DeliveryTest, ABlankBodyTouchesNothing) {
  // The agent is ready, so only the blank body can stop the delivery. The body mixes ASCII blanks
  // with the no-break and the ideographic space, and both kinds are trimmed.
  make_ready();
  EXPECT_EQ(deliver_now(" \r\n\t\u00a0\u3000 "), DeliveryOutcome::EmptyBody);
  // The registry was not even opened: the body is checked before anything is looked up.
  EXPECT_FALSE(fs::exists(registry_ / ".registry"));
  EXPECT_FALSE(fs::exists(perch() / "spool.db"));
}

TEST_F(DeliveryTest, ARecipientIsKnownByItsReadyMarkerOrItsRecord) {
  const struct {
    std::string_view agent;
    bool ready;
    std::optional<std::string_view> status;  // none: no "info.json"
    DeliveryOutcome outcome;
  } cases[] = {
      {"neither", false, std::nullopt, DeliveryOutcome::UnknownRecipient},
      {"ready-only", true, std::nullopt, DeliveryOutcome::Spooled},
      {"record-only", false, "offline", DeliveryOutcome::Spooled},
      {"ready-offline", true, "offline", DeliveryOutcome::Spooled},
      {"ready-online", true, "online", DeliveryOutcome::Spooled},
  };
  for (const auto& c : cases) {
    if (c.ready) make_ready(c.agent);
    if (c.status) write_info(*c.status, c.agent);
    EXPECT_EQ(deliver_now("hi", c.agent), c.outcome) << c.agent;
    EXPECT_EQ(spooled(c.agent).size(), c.outcome == DeliveryOutcome::Spooled ? 1u : 0u) << c.agent;
  }
}

// A recipient comes from a message: a name that is no endpoint id never
// becomes a path, even where a perch seems to wait at the end of it.
TEST_F(DeliveryTest, ARecipientThatIsNoEndpointIdIsUnknownAndTouchesNothing) {
  for (std::string_view name : {"../x", "../owlery/owl", "a/b", ".", "..", ""}) {
    SCOPED_TRACE(name);
    // The marker and the record are really put where the name leads, so a check that only looked
    // for files would find them. What is refused is the form of the name.
    const fs::path folder = home_.perch_dir(name);
    make_ready(name);
    write_info("online", name);
    EXPECT_FALSE(perch_ready(home_, name));
    EXPECT_FALSE(perch_known(home_, name));
    EXPECT_EQ(deliver_now("hello", name), DeliveryOutcome::UnknownRecipient);
    // Called directly as well, since this step has to refuse the name without the checks that
    // deliver makes before it.
    EXPECT_EQ(send_or_spool(home_, name, "ab", "hello", registry_),
              DeliveryOutcome::UnknownRecipient);
    EXPECT_FALSE(fs::exists(folder / "spool.db"));
    EXPECT_FALSE(fs::exists(folder / ".has-messages"));
  }
}

TEST_F(DeliveryTest, AnUnknownRecipientIsNotSentToEvenWithAnAddress) {
  testkit::TcpListener listener;
  // The address works and the process is alive, so a send would succeed if it were tried. What is
  // missing is the perch's marker and record, and these are checked first.
  register_agent(listener.address(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(deliver_now("hello"), DeliveryOutcome::UnknownRecipient);
  EXPECT_FALSE(has_waiting_peer(listener));
  EXPECT_FALSE(fs::exists(perch() / "spool.db"));
}

TEST_F(DeliveryTest, WithoutARegistryRowTheTrimmedTextIsSpooled) {
  write_info("offline");
  // The sender is stored as given, and the body without the white space around it.
  EXPECT_EQ(deliver_now("  see you \n", kAgent, "sender-1"), DeliveryOutcome::Spooled);
  EXPECT_EQ(spooled(), (Texts{{"sender-1", "see you"}}));
  EXPECT_TRUE(fs::exists(perch() / ".has-messages"));
}

// The spool keeps UTF-8 texts only, as its readers take nothing else; a text
// it refuses, or a spool that cannot be opened, was stored nowhere.
TEST_F(DeliveryTest, ATextTheSpoolRefusesIsAnErrorAndNothingIsStored) {
  const struct {
    std::string_view agent;
    std::string_view from;
    std::string_view body;
    bool spool_is_a_folder;
    std::string_view error;
  } cases[] = {
      {"latin1", "ab", " caf\xe9 ", false,
       "neither delivered nor spooled: body is not valid UTF-8"},
      {"latin1-sender", "\xe9t\xe9", "hello", false,
       "neither delivered nor spooled: sender id is not valid UTF-8"},
      {"blocked", "ab", "hello", true,
       "neither delivered nor spooled: unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    write_info("offline", c.agent);
    if (c.spool_is_a_folder) fs::create_directories(perch(c.agent) / "spool.db");
    auto outcome = deliver_now(c.body, c.agent, c.from);
    ASSERT_FALSE(outcome) << static_cast<int>(*outcome);
    EXPECT_EQ(outcome.error().to_string(), c.error);
    // Left out for the folder case: the helper would see that "spool.db" exists and try to read it
    // as a spool.
    if (!c.spool_is_a_folder) {
      EXPECT_EQ(spooled(c.agent), Texts{});
    }
    EXPECT_FALSE(fs::exists(perch(c.agent) / ".has-messages"));
  }
}

TEST_F(DeliveryTest, AnAddressThatIsNotLiteralIsNotResolvedAndItsRowStays) {
  write_info("online");
  // The port is valid but the host is a name, so parsing fails before any connect. A row is only
  // dropped after a failed connect, which is why this one stays.
  register_agent("localhost:4000", static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(deliver_now("hello"), DeliveryOutcome::Spooled);
  EXPECT_TRUE(registered());
  EXPECT_EQ(spooled(), (Texts{{"ab", "hello"}}));
}

TEST_F(DeliveryTest, AFailedConnectForgetsTheAgentOnlyWhenItsProcessIsGone) {
  const struct {
    std::string_view agent;
    std::uint32_t pid;
    bool row_stays;
  } cases[] = {
      {"gone", testkit::dead_pid(), false},
      {"running", static_cast<std::uint32_t>(::getpid()), true},
  };
  for (const auto& c : cases) {
    // An online perch keeps the row through the registry's own sweep, so the
    // failed connect is what decides.
    write_info("online", c.agent);
    register_agent(testkit::closed_loopback_address(), c.pid, c.agent);
    EXPECT_EQ(deliver_now(" hello ", c.agent), DeliveryOutcome::Spooled) << c.agent;
    EXPECT_EQ(registered(c.agent), c.row_stays) << c.agent;
    // Whatever happens to the row, the text itself is kept, trimmed.
    EXPECT_EQ(spooled(c.agent), (Texts{{"ab", "hello"}})) << c.agent;
    EXPECT_TRUE(fs::exists(perch(c.agent) / ".has-messages")) << c.agent;
  }
}

TEST_F(DeliveryTest, AListeningAgentReceivesOneFrameThenTheClose) {
  // Two lengths of four bytes, high byte first. The second is the sender's, 2 for "ab". The first
  // counts all that follows it: 4 for the second length, 2 for the sender and 3 for the body make
  // 9. One header serves all cases, as each body is three bytes after trimming. The explicit 8 is
  // needed because the text has zero bytes in it.
  const std::string header("\x00\x00\x00\x09\x00\x00\x00\x02", 8);
  // The frame carries the body's bytes as they are, even those the spool
  // would refuse.
  const struct {
    std::string_view agent;
    std::string_view body;
    std::string_view sent;
  } cases[] = {
      {"plain", "xyz", "xyz"}, {"padded", " xyz\n", "xyz"}, {"latin1", "x\xe9z", "x\xe9z"}};
  for (const auto& c : cases) {
    const std::string frame = header + "ab" + std::string(c.sent);
    testkit::TcpListener listener;
    write_info("online", c.agent);
    register_agent(listener.address(), static_cast<std::uint32_t>(::getpid()), c.agent);
    EXPECT_EQ(deliver_now(c.body, c.agent), DeliveryOutcome::Delivered) << c.agent;
    // Read to the end: the sender has closed its side.
    EXPECT_EQ(listener.receive_all(), frame) << c.agent;
    // A delivered text is not kept a second time in the spool.
    EXPECT_EQ(spooled(c.agent), Texts{}) << c.agent;
    EXPECT_TRUE(registered(c.agent)) << c.agent;
  }
}

// The connection itself succeeds, as the system accepts it on the listener's behalf, so the time
// is spent in writing the frame and the send bound is the one that applies.
TEST_F(DeliveryTest, APeerThatNeverReadsDoesNotHoldDeliveryPastTheBound) {
  testkit::TcpListener listener(4096);
  write_info("online");
  register_agent(listener.address(), static_cast<std::uint32_t>(::getpid()));
  // Far more than the loopback buffers of both sides take in.
  const std::string body(8 << 20, 'x');
  const auto started = std::chrono::steady_clock::now();
  // A frame that went out only in part does not count as delivered, so the text takes the other
  // road.
  EXPECT_EQ(deliver_now(body), DeliveryOutcome::Spooled);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the write was really held up until its deadline, and did not fail
  // early for some other reason.
  EXPECT_GE(took, kSendTimeout);
  // Without the bound the call would never return; the margin is for a busy machine and the
  // sanitizers' slowdown in handling the 8 MiB.
  EXPECT_LT(took, kSendTimeout + 10s);
  const auto texts = spooled();
  ASSERT_EQ(texts.size(), 1u);
  // The spool has the whole body, not just the part that the socket did not take.
  EXPECT_EQ(texts[0].second.size(), body.size());
}

}  // namespace
}  // namespace mox::msg::delivery
