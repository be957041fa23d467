#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker_test_support.hpp"

// Peers that send what no client should, many at once, beside one that
// behaves: the broker answers or drops each of them and the well-behaved one
// loses nothing.
namespace mox::broker::testing {

namespace {

namespace fd_io = platform::fd_io;

std::string framed(std::string_view body, std::uint32_t declared) {
  std::string bytes{static_cast<char>(declared >> 24), static_cast<char>(declared >> 16),
                    static_cast<char>(declared >> 8), static_cast<char>(declared)};
  bytes += body;
  return bytes;
}

std::string framed(std::string_view body) {
  return framed(body, static_cast<std::uint32_t>(body.size()));
}

std::string envelope_text(std::string_view kind, std::string_view payload) {
  return fmt::format(R"({{"protocol_version":{},"kind":"{}","payload":{}}})",
                     frame::PROTOCOL_VERSION, kind, payload);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Frames that end their connection: the broker drops it.
const std::vector<std::string>& fatal_frames() {
  static const std::vector<std::string> frames = {
      framed("{", codec::MAX_FRAME_LEN + 1),
      framed(R"({"protocol_version":1,"ki)", 100),
      framed(envelope_text("sessions", nested(128))),
      framed(nested(128)),
      framed("not json at all"),
      framed("\xff\xfe{}"),
      framed("[]"),
  };
  return frames;
}

// Frames each answered with an error, after which the connection serves on.
const std::vector<std::string>& answered_frames() {
  static const std::vector<std::string> frames = {
      framed(envelope_text("no-such-kind", "null")),
      framed(envelope_text("", "{}")),
      framed(envelope_text("SPAWN", "{}")),
      framed(envelope_text("input", R"("x")")),
      framed(envelope_text("input", R"({"session_id":-1,"data_b64":"!!"})")),
      framed(envelope_text("input", R"({"session_id":999,"data_b64":"eA=="})")),
      framed(envelope_text("spawn", R"({"program":5})")),
      framed(envelope_text("subscribe", "[]")),
      framed(envelope_text("resize", "{}")),
      framed(envelope_text("kill", R"({"session_id":"a"})")),
      framed(envelope_text("net-dial", "7")),
  };
  return frames;
}

bool send_raw(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Sends one frame that ends the connection, then half-closes; true once the
// broker has closed its end, whatever it answered first.
bool dropped_after(const std::string& pipe, std::string_view bytes) {
  auto stream = transport::connect(pipe);
  if (!stream || !transport::send_hello(stream->fd(), frame::Role::Brain)) return false;
  // The broker may close before it has read all of it; only its close is asked about.
  (void)send_raw(stream->fd(), bytes);
  ::shutdown(stream->fd(), SHUT_WR);
  const auto deadline = fd_io::Clock::now() + 10s;
  for (;;) {
    auto frame = codec::read_frame(stream->fd(), {.deadline = deadline});
    // A reset, not an end, when the broker closed on bytes it had not read.
    if (!frame)
      return frame.error().kind == platform::IoErrorKind::UnexpectedEof ||
             frame.error().os_errno == ECONNRESET;
  }
}

// Sends every answered frame, then asks for the sessions; none when each got
// its error and the question its reply, in order, else what went wrong.
std::optional<std::string> answered_each(const std::string& pipe) {
  auto stream = transport::connect(pipe);
  if (!stream || !transport::send_hello(stream->fd(), frame::Role::Brain)) return "no hello";
  for (const auto& bytes : answered_frames())
    if (!send_raw(stream->fd(), bytes)) return "cannot send";
  if (!codec::write_frame(stream->fd(), frame::Envelope::make("sessions", nullptr)))
    return "cannot send";
  const auto deadline = fd_io::Clock::now() + 10s;
  for (std::size_t i = 0; i < answered_frames().size(); ++i) {
    auto reply = codec::read_frame(stream->fd(), {.deadline = deadline});
    if (!reply) return fmt::format("no answer to frame {}", i);
    if (reply->kind != "error") return fmt::format("frame {} answered {}", i, reply->kind);
  }
  auto reply = codec::read_frame(stream->fd(), {.deadline = deadline});
  if (!reply || reply->kind != "sessions-reply") return "no sessions-reply";
  return std::nullopt;
}

TEST(BrokerHostileFault, ManyBadPeersAtOnceCostTheWellBehavedClientNothing) {
  TempHome home;
  ServedBroker served = ServedBroker::start(home);
  TestClient client(served.pipe);
  SeenOutput seen{spawn_session(client, "sh", {"-c", "stty -echo; echo READY; exec cat"}), ""};
  ASSERT_TRUE(wait_for_output(client, seen, "READY\r\n"));

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::set<std::string> misanswered;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    misanswered.insert(std::move(what));
  };
  std::atomic<int> rounds{0};
  std::vector<std::thread> attackers;
  for (int t = 0; t < 8; ++t)
    attackers.emplace_back([&] {
      while (!stop) {
        for (std::size_t i = 0; i < fatal_frames().size(); ++i)
          if (!dropped_after(served.pipe, fatal_frames()[i]))
            note(fmt::format("fatal frame {} was not dropped", i));
        if (auto wrong = answered_each(served.pipe)) note(*wrong);
        ++rounds;
      }
    });

  // The lines go in while the attack is well under way.
  ASSERT_TRUE(testkit::eventually([&] { return rounds >= 8; }, 30s));
  constexpr int kLines = 300;
  std::string expected;
  for (int line = 1; line <= kLines; ++line) {
    const std::string text = fmt::format("line {}\n", line);
    expected += text;
    client.send_record("input", input_request(seen.session, text, line));
    std::optional<frame::Envelope> answer;
    while ((answer = client.next(10s)) && answer->kind == "output") seen.take(*answer);
    ASSERT_TRUE(answer) << line;
    ASSERT_EQ(answer->kind, "applied") << line;
  }
  ASSERT_TRUE(testkit::eventually([&] { return rounds >= 32; }, 30s));
  stop = true;
  for (auto& attacker : attackers) attacker.join();
  EXPECT_EQ(misanswered, std::set<std::string>{});

  ASSERT_TRUE(wait_for_output(client, seen, fmt::format("line {}\r\n", kLines)));
  std::string lines = seen.text.substr(seen.text.find("READY\r\n") + 7);
  std::erase(lines, '\r');
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace mox::broker::testing
