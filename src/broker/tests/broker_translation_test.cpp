#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "broker_test_support.hpp"
#include "mox/platform/base64.hpp"
#include "mox/store/nodeid.hpp"
#include "mox/testkit/broker_process.hpp"
#include "mox/testkit/scoped.hpp"
#include "translation_process.hpp"

namespace mox::broker::testing {

namespace frame = wire::frame;
namespace msg = wire::msg;

namespace {

constexpr std::string_view kEndpoint = "xl-agent";

// One brain's view of one session: the output seen so far, and the other
// frames kept in arrival order for the requests that wait for them.
class SessionView {
 public:
  explicit SessionView(TestClient& client) : client_(client) {}

  std::uint64_t spawn(std::optional<std::string> translator) {
    msg::SpawnReq req;
    req.program = "cat";
    req.rows = 24;
    req.cols = 80;
    req.endpoint = std::string(kEndpoint);
    req.translation_binary = std::move(translator);
    client_.send_record("spawn", req);
    auto spawned = next_of("spawned");
    session_ = spawned ? record::read<msg::Spawned>(spawned->payload)->session_id : 0;
    return session_;
  }

  msg::EndpointInjected endpoint_input(std::string_view text,
                                       std::string_view endpoint = kEndpoint) {
    client_.send_record("endpoint-input", msg::EndpointInputReq{std::string(endpoint),
                                                                platform::base64::encode(text)});
    auto reply = next_of("endpoint-injected");
    if (!reply) return {};
    return *record::read<msg::EndpointInjected>(reply->payload);
  }

  void type(std::string_view text, std::optional<std::uint64_t> op = {}) {
    client_.send_record("input", input_request(session_, text, op));
  }

  bool saw_output(std::string_view marker, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen_.find(marker) == std::string::npos) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline ||
          !take(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)))
        return false;
    }
    return true;
  }

  // The next frame of `kind`, output being collected meanwhile.
  std::optional<frame::Envelope> next_of(std::string_view kind,
                                         std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto it = std::ranges::find(others_, kind, &frame::Envelope::kind);
      if (it != others_.end()) {
        auto found = std::move(*it);
        others_.erase(it);
        return found;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline ||
          !take(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)))
        return std::nullopt;
    }
  }

  // Where `marker` first showed in the output; npos when it did not.
  std::size_t where(std::string_view marker) const { return seen_.find(marker); }
  const std::string& seen() const { return seen_; }

 private:
  bool take(std::chrono::milliseconds timeout) {
    auto envelope = client_.next(timeout);
    if (!envelope) return false;
    if (envelope->kind != "output") {
      others_.push_back(std::move(*envelope));
      return true;
    }
    auto event = record::read<msg::OutputEvent>(envelope->payload);
    auto bytes = platform::base64::decode(event->data_b64);
    if (event->session_id == session_) seen_.append(bytes->begin(), bytes->end());
    return true;
  }

  TestClient& client_;
  std::uint64_t session_ = 0;
  std::string seen_;
  std::deque<frame::Envelope> others_;
};

// A broker serving one brain, and that brain's view of its session.
struct TranslationSetup {
  explicit TranslationSetup(std::optional<std::chrono::milliseconds> commit_deadline = {})
      : served(ServedBroker::serve({.home = home, .inject_commit_deadline = commit_deadline})) {}

  TempHome home;
  ServedBroker served;
  TestClient client{served.pipe};
  SessionView view{client};
};

class BrokerTranslationTest : public ::testing::Test, protected TranslationSetup {};

TEST_F(BrokerTranslationTest, AJobTypesItsTextsAndInputTypedMeanwhileFollows) {
  ::testing::internal::CaptureStderr();
  view.spawn(programs::translator_fixture);
  const std::string script =
      "#init\n{\"text\":\"job-A \"}\n#await-input\n{\"text\":\"job-B \"}\n{\"commit\":true}";
  EXPECT_TRUE(view.endpoint_input(script).delivered);
  ASSERT_TRUE(view.saw_output("job-A"));
  // The job waits for this input's notice before it goes on, so the bytes
  // arrive while it runs.
  view.type("typed-1 ");
  view.type("typed-2", 5);
  auto applied = view.next_of("applied");
  ASSERT_TRUE(applied);
  EXPECT_TRUE(record::read<msg::AppliedEvent>(applied->payload)->applied_now);
  ASSERT_TRUE(view.saw_output("typed-2"));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();

  const std::string init = fmt::format(R"({{"type":"init","endpoint_id":"{}","node":"{}"}})",
                                       kEndpoint, store::nodeid::machine_label().value_or(""));
  EXPECT_LT(view.where(init), view.where("job-A")) << view.seen();
  EXPECT_LT(view.where("job-A"), view.where("job-B")) << view.seen();
  EXPECT_LT(view.where("job-B"), view.where("typed-1")) << view.seen();
  EXPECT_LT(view.where("typed-1"), view.where("typed-2")) << view.seen();
  EXPECT_NE(diagnostics.find(fmt::format("ENDPOINT_INJECT:{} ({} bytes → translation binary)\n",
                                         kEndpoint, script.size())),
            std::string::npos)
      << diagnostics;
}

TEST_F(BrokerTranslationTest, BadLinesAreSkippedAndKeysAndTextsTyped) {
  ::testing::internal::CaptureStderr();
  view.spawn(programs::translator_fixture);
  const std::string script =
      "\nnot json\n{\"nothing\":1}\n{\"key\":\"a\",\"key\":\"b\",\"text\":\"dup-wins "
      "\"}\n{\"key\":\"A\"}\n"
      "{\"key\":\"ab\"}\n{\"text\":\" keys-done\"}\n{\"commit\":false}";
  EXPECT_TRUE(view.endpoint_input(script).delivered);
  ASSERT_TRUE(view.saw_output("dup-wins A keys-done")) << view.seen();
  // A false commit commits: the next job still goes through the binary.
  EXPECT_TRUE(view.endpoint_input("{\"text\":\"second-job\"}\n{\"commit\":true}").delivered);
  ASSERT_TRUE(view.saw_output("second-job"));
  EXPECT_EQ(view.where("{\"text\""), std::string::npos) << view.seen();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find(": not json\n"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find(
                "TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: "
                "{\"nothing\":1}\n"),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(diagnostics.find("TRANSLATION_FAULT"), std::string::npos) << diagnostics;
}

TEST(BrokerTranslationDeadline, AMissedCommitFaultsAndEverythingAfterGoesRaw) {
  TranslationSetup setup(200ms);
  auto& view = setup.view;
  ::testing::internal::CaptureStderr();
  const auto session = view.spawn(programs::translator_fixture);
  EXPECT_TRUE(view.endpoint_input("{\"text\":\"partial \"}").delivered);
  ASSERT_TRUE(view.saw_output("partial"));
  view.type("held ");
  ASSERT_TRUE(view.saw_output("held"));
  EXPECT_TRUE(testkit::eventually([&] { return translator_faulted(setup.served, session); }));

  view.type("raw-after ");
  ASSERT_TRUE(view.saw_output("raw-after"));
  const std::string literal = "{\"text\":\"literal\"}";
  EXPECT_TRUE(view.endpoint_input(literal).delivered);
  ASSERT_TRUE(view.saw_output(literal));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      diagnostics.find(
          "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, "
          "reverting to raw inject\n"),
      std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find(
                fmt::format("ENDPOINT_INJECT:{} ({} bytes, idle-direct — activity not yet gated)\n",
                            kEndpoint, literal.size())),
            std::string::npos)
      << diagnostics;
}

TEST(BrokerTranslationDeadline, AZeroDeadlineFaultsWithoutReadingAnyKey) {
  TranslationSetup setup(0ms);
  auto& view = setup.view;
  ::testing::internal::CaptureStderr();
  const auto session = view.spawn(programs::translator_fixture);
  EXPECT_TRUE(view.endpoint_input("{\"text\":\"never-typed\"}\n{\"commit\":true}").delivered);
  EXPECT_TRUE(testkit::eventually([&] { return translator_faulted(setup.served, session); }));
  view.type("marker-0");
  ASSERT_TRUE(view.saw_output("marker-0"));
  EXPECT_EQ(view.where("never-typed"), std::string::npos) << view.seen();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE"),
            std::string::npos)
      << diagnostics;
}

TEST(BrokerTranslationStall, ABinaryThatStopsReadingHoldsNoConnectionUp) {
  // The bound of the "event" line that finds the binary's input full.
  constexpr auto kDeadline = 1s;
  TranslationSetup setup(kDeadline);
  auto& view = setup.view;
  ::testing::internal::CaptureStderr();
  const auto session = view.spawn(programs::translator_fixture);
  EXPECT_TRUE(view.endpoint_input("{\"commit\":true}\n#stop-reading").delivered);
  // Far more notices than the binary's input pipe holds.
  constexpr int kNotices = 6000;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kNotices; ++i) view.type("");
  setup.client.send("sessions");
  ASSERT_TRUE(view.next_of("sessions-reply", 60s));
  // A notice that finds the pipe full is dropped at once; had each of the
  // thousands after the first waited its bound, the connection would have
  // been held for many minutes, which no load on the machine comes near.
  static_assert(kNotices / 2 * translation::kNoticeWriteBound > 10min);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

  // The next job cannot be written within its bound and faults; later input is raw.
  EXPECT_TRUE(view.endpoint_input("{\"text\":\"lost\"}").delivered);
  EXPECT_TRUE(testkit::eventually([&] { return translator_faulted(setup.served, session); },
                                  kDeadline + 10s));
  EXPECT_TRUE(view.endpoint_input("after-stall").delivered);
  ASSERT_TRUE(view.saw_output("after-stall"));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      diagnostics.find(
          "TRANSLATION_FAULT: stdin write failed — terminating binary, reverting to raw inject\n"),
      std::string::npos)
      << diagnostics;
}

TEST_F(BrokerTranslationTest, EndpointInputWithoutTranslationIsQueuedRaw) {
  ::testing::internal::CaptureStderr();
  view.spawn("/no/such/translator");
  EXPECT_TRUE(view.endpoint_input("direct-bytes").delivered);
  ASSERT_TRUE(view.saw_output("direct-bytes"));
  auto nobody = view.endpoint_input("x", "nobody-here");
  EXPECT_EQ(nobody.endpoint, "nobody-here");
  EXPECT_FALSE(nobody.delivered);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      diagnostics.find(
          "TRANSLATION_SPAWN_FAILED:/no/such/translator: No such file or directory (os error 2) "
          "— degrading to raw inject\n"),
      std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find(fmt::format("ENDPOINT_INJECT:{} (12 bytes, idle-direct", kEndpoint)),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(diagnostics.find("nobody-here"), std::string::npos) << diagnostics;

  client.send("endpoint-input", {{"endpoint", "e"}});
  EXPECT_EQ(message_of(*view.next_of("error")),
            "bad endpoint-input payload: missing field `data_b64`");
  client.send("endpoint-input", {{"endpoint", "e"}, {"data_b64", "abc"}});
  EXPECT_TRUE(message_of(*view.next_of("error")).starts_with("bad endpoint-input base64: "));
}

TEST(BrokerEndpointInput, ARawChunkThatTheFullQueueDropsIsNotDelivered) {
  TempHome home;
  ServedBroker served = ServedBroker::serve({.home = home, .input_queue_depth = 2});
  TestClient client(served.pipe);
  // The child never reads (its gate stays shut), so the queue behind it fills up.
  (void)spawn_gated(client, home.root() / "gate", "cat >/dev/null", std::string(kEndpoint));
  std::string lines;
  while (lines.size() < 64 * 1024) lines += std::string(99, 'k') + "\n";

  SessionView view(client);
  bool dropped = false;
  for (int i = 0; i < 20 && !dropped; ++i) dropped = !view.endpoint_input(lines).delivered;
  EXPECT_TRUE(dropped) << "the queue never filled";
}

// A binary that writes key commands while no job runs, as fast as it can:
// they answer nothing and cost the broker no memory, and the next job, which
// the binary never commits, faults when its deadline has passed rather than
// once a backlog of them is gone.
TEST(BrokerTranslationFlood, KeyCommandsBetweenJobsHoldNoMemoryAndDelayNoFault) {
  constexpr auto kDeadline = 500ms;
  TempHome home;
  testkit::ScopedEnv deadline("MOX_INJECT_COMMIT_DEADLINE_MS", std::to_string(kDeadline.count()));
  const auto small_quarantine = small_asan_quarantine();
  testkit::BrokerProcess broker(home);
  TestClient client(broker.pipe());
  SessionView view(client);
  view.spawn(programs::translator_fixture);
  EXPECT_TRUE(view.endpoint_input("{\"text\":\"ready\"}\n{\"commit\":true}").delivered);
  ASSERT_TRUE(view.saw_output("ready"));

  EXPECT_TRUE(view.endpoint_input("{\"commit\":true}\n#flood").delivered);
  // Measured from a moment into the flood: a sanitizer's allocator takes the
  // pages it serves the flood's sizes from in its first part.
  std::this_thread::sleep_for(500ms);
  const std::size_t before = broker.resident_bytes();
  const double cpu_before = broker.cpu_seconds();
  std::this_thread::sleep_for(2500ms);
  const std::size_t flooded = broker.resident_bytes();
  // The broker was busy reading the flood all the while.
  EXPECT_GT(broker.cpu_seconds() - cpu_before, 0.3);
  EXPECT_LT(flooded, before + (4u << 20))
      << "from " << (before >> 20) << " MiB to " << (flooded >> 20) << " MiB";

  // Jobs queued behind the failed one are dropped; once it has faulted, an
  // "endpoint-input" is typed raw, so the first probe to show marks the fault.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(view.endpoint_input("").delivered);
  bool faulted = false;
  for (int probe = 0; probe < 1000 && !faulted; ++probe) {
    EXPECT_TRUE(view.endpoint_input(fmt::format("<probe {}>", probe)).delivered);
    faulted = view.saw_output("<probe ", 20ms);
  }
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(faulted);
  EXPECT_LT(took, kDeadline + 250ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace mox::broker::testing
