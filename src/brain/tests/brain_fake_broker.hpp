#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "mox/brain/brain.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/socket_pair.hpp"
#include "mox/wire/msg.hpp"

// The broker's end of a socket pair, played by the test through the one
// protocol client: it writes scripted frames and reads what the client sent.
// Both ends give up reading after a few seconds, so a client that waits for a
// frame that never comes fails the test instead of hanging it.
namespace mox::brain::testing {

namespace frame = wire::frame;
namespace msg = wire::msg;

namespace json = record::json;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

inline void limit_reads(int fd) {
  timeval limit{5, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
}

class FakeBroker {
 public:
  FakeBroker() = default;
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;
  // A client declared after its broker goes first: its close ends the serving.
  ~FakeBroker() {
    if (responder_.joinable()) responder_.join();
  }

  // The client end, ready for BrainClient::over_stream.
  platform::local_socket::Stream client_end() {
    testkit::SocketPair pair;
    limit_reads(pair.a.get());
    broker_end_.emplace(platform::local_socket::Stream(std::move(pair.b)));
    return platform::local_socket::Stream(std::move(pair.a));
  }

  void push(const frame::Envelope& envelope) { broker_end_->send(envelope); }
  void push(std::string kind, json::Value payload) {
    push(frame::Envelope::make(std::move(kind), std::move(payload)));
  }
  void push_output(std::uint64_t session, std::uint64_t seq, std::string_view data) {
    push(msg::build_output_envelope(session, seq, bytes_of(data)));
  }

  // The next frame the client wrote.
  frame::Envelope request() {
    auto envelope = broker_end_->next();
    EXPECT_TRUE(envelope) << "no request came";
    return envelope ? *envelope : frame::Envelope{};
  }

  // Answers the client's next request with `replies` from a thread of its own,
  // so nothing is in the client's way before it has sent; join() gives the
  // request. A spawn comes with a "sessions" right behind it, which marks
  // where the spawn's answer ends: it gets an empty list after `replies`,
  // unless the broker closes instead (having read it, since a close with
  // unread requests resets the client's end).
  void answer_next(std::vector<frame::Envelope> replies, bool then_close = false) {
    responder_ = std::thread([this, replies = std::move(replies), then_close] {
      answered_ = request();
      const bool listed =
          answered_.kind == msg::kind::spawn && request().kind == msg::kind::sessions;
      for (const auto& reply : replies) push(reply);
      if (then_close) return close();
      if (listed) push(msg::envelope_of(msg::kind::sessions_reply, msg::SessionsReply{}));
    });
  }
  frame::Envelope join() {
    responder_.join();
    return answered_;
  }

  // Plays a broker from a thread of its own: every request the client sends
  // is answered, in order, with what `answer` makes of it, until the client
  // closes its end or stays silent for the read limit, so what `answer`
  // refers to must outlive the broker. served() waits for that and gives the
  // requests.
  using Answer = std::function<std::vector<frame::Envelope>(const frame::Envelope& request)>;
  void serve(Answer answer) {
    responder_ = std::thread([this, answer = std::move(answer)] {
      // A client that has gone is no failure: what it sent before is still read.
      bool gone = false;
      while (auto request = broker_end_->next()) {
        served_.push_back(*request);
        for (const auto& reply : answer(*request))
          gone = gone || !broker_end_->send_unless_closed(reply.kind, reply.payload);
      }
    });
  }
  std::vector<frame::Envelope> served() {
    responder_.join();
    return std::move(served_);
  }

  void close() { broker_end_.reset(); }

 private:
  std::optional<wire::client::FrameClient> broker_end_;
  std::thread responder_;
  frame::Envelope answered_;
  std::vector<frame::Envelope> served_;
};

inline frame::Envelope output(std::uint64_t session, std::uint64_t seq, std::string_view data) {
  return msg::build_output_envelope(session, seq, bytes_of(data));
}

inline frame::Envelope spawned(std::uint64_t session, std::optional<std::uint32_t> pid) {
  return msg::envelope_of(msg::kind::spawned, msg::Spawned{session, pid});
}

inline frame::Envelope error(std::string message) {
  return msg::envelope_of(msg::kind::error, msg::ErrorEvent{std::move(message)});
}

inline frame::Envelope exit_of(std::uint64_t session) {
  return msg::envelope_of(msg::kind::exit, msg::ExitEvent{session, 0});
}

inline frame::Envelope sessions_reply(std::vector<msg::SessionInfo> sessions) {
  return msg::envelope_of(msg::kind::sessions_reply, msg::SessionsReply{std::move(sessions)});
}

inline msg::SpawnReq shell_request() {
  msg::SpawnReq request;
  request.program = "sh";
  request.args = {"-c", "cat"};
  request.rows = 24;
  request.cols = 80;
  request.endpoint = "owl";
  return request;
}

inline std::string_view kind_name(platform::IoErrorKind kind) {
  using K = platform::IoErrorKind;
  switch (kind) {
    case K::NotFound:
      return "not found";
    case K::InvalidData:
      return "invalid data";
    case K::UnexpectedEof:
      return "unexpected eof";
    case K::TimedOut:
      return "timed out";
    case K::Other:
      return "other";
    default:
      return "some other kind";
  }
}

inline std::string describe(const platform::IoError& error) {
  return fmt::format("{}: {}", kind_name(error.kind), error.message);
}

// The wire kind of each event, in the order of BrainEvent::Value.
inline constexpr std::string_view kEventKinds[] = {"output",
                                                   "spawned",
                                                   "exit",
                                                   "subscribed",
                                                   "size",
                                                   "displaced",
                                                   "viewer_evicted",
                                                   "applied",
                                                   "net-status-reply",
                                                   "net-dialed",
                                                   "net-stream-opened",
                                                   "net-sent",
                                                   "net-streams-reply",
                                                   "sessions-reply",
                                                   "pair-joined",
                                                   "net-stream-data",
                                                   "net-stream-eof",
                                                   "net-presence-event",
                                                   "error",
                                                   "other"};
static_assert(std::size(kEventKinds) == std::variant_size_v<BrainEvent::Value>);

// One line per result, so a run of reads compares as a list of texts.
inline std::string describe(const platform::IoResult<BrainEvent>& event) {
  if (!event) return describe(event.error());
  if (auto* output = event->get<BrainEvent::Output>())
    return fmt::format("output {} #{} {}", output->session_id, output->seq, text_of(output->data));
  if (auto* data = event->get<BrainEvent::NetStreamData>())
    return fmt::format("stream {} #{} {}", data->stream_id, data->seq, text_of(data->data));
  if (auto* presence = event->get<BrainEvent::NetPresence>())
    return fmt::format("presence #{} {}", presence->payload.seq, presence->payload.kind);
  return std::string(kEventKinds[event->value.index()]);
}

// What a wait for output gave, and what it collected.
inline std::string describe_wait(const platform::IoResult<std::uint64_t>& waited,
                                 const std::vector<std::uint8_t>& collector) {
  return fmt::format("{}, collected '{}'",
                     waited ? fmt::format("returned {}", *waited) : describe(waited.error()),
                     text_of(collector));
}

// The next `count` reads, described.
inline std::vector<std::string> read_events(BrainClient& client, std::size_t count) {
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < count; ++i) seen.push_back(describe(client.recv_event()));
  return seen;
}

// A cold client over a fresh fake broker, its hello already read.
inline BrainClient cold_client(FakeBroker& broker, std::uint64_t now = 1000) {
  auto client = BrainClient::over_stream(broker.client_end(), now);
  EXPECT_EQ(broker.request().kind, "hello");
  return std::move(client).value();
}

// A successor of `snapshot`, its hello and subscribe already read.
inline BrainClient handed_off_client(FakeBroker& broker, const HandoffSnapshot& snapshot,
                                     std::uint64_t now = 2000) {
  auto client = BrainClient::handoff_over_stream(broker.client_end(), snapshot, now);
  EXPECT_EQ(broker.request().kind, "hello");
  EXPECT_EQ(broker.request().kind, "subscribe");
  return std::move(client).value();
}

}  // namespace mox::brain::testing
