#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "mox/broker/broker.hpp"
#include "mox/platform/base64.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/msg.hpp"
#include "mox/wire/transport.hpp"

namespace mox::broker::testing {

namespace frame = wire::frame;
namespace codec = wire::codec;
namespace msg = wire::msg;
namespace transport = wire::transport;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string fresh_pipe_name() {
  static std::atomic<int> counter{0};
  return fmt::format("mox-test-{}-{}", ::getpid(), counter++);
}

using testkit::TempHome;

// A broker bound on a fresh name, served on a thread of its own and stopped
// when dropped.
struct ServedBroker {
  std::string pipe;
  Broker broker;
  std::thread serving;

  ServedBroker(std::string pipe_name, Broker bound)
      : pipe(std::move(pipe_name)),
        broker(std::move(bound)),
        serving([b = broker] { (void)b.serve(); }) {}
  ServedBroker(const ServedBroker&) = delete;
  ServedBroker& operator=(const ServedBroker&) = delete;
  ~ServedBroker() {
    broker.stop();
    serving.join();
  }

  // `options` on a fresh pipe name, the journal in the home unless they name one.
  static ServedBroker serve(Options options) {
    options.pipe = fresh_pipe_name();
    if (options.journal_path.empty()) options.journal_path = effects_log_path(options.home);
    auto broker = Broker::bind(options);
    if (!broker) ADD_FAILURE() << broker.error().message;
    return ServedBroker(options.pipe, std::move(broker).value());
  }

  static ServedBroker start(const store::Home& home, std::size_t capacity = kBacklogCapacity) {
    return serve({.home = home, .backlog_capacity = capacity});
  }
};

// A bare client speaking frames: enough to see exactly what the broker sends.
class TestClient {
 public:
  explicit TestClient(const std::string& pipe, frame::Role role = frame::Role::Brain) {
    auto stream = transport::connect(pipe);
    if (!stream) {
      ADD_FAILURE() << stream.error().message;
      return;
    }
    stream_.emplace(std::move(*stream));
    EXPECT_TRUE(transport::send_hello(stream_->fd(), role));
  }

  void send(std::string kind, record::json::Value payload = nullptr) {
    EXPECT_TRUE(codec::write_frame(stream_->fd(),
                                   frame::Envelope::make(std::move(kind), std::move(payload))));
  }
  template <class T>
  void send_record(std::string kind, const T& payload) {
    send(std::move(kind), record::to_json(payload));
  }

  // The next frame, or none when nothing came in time or the stream ended.
  std::optional<frame::Envelope> next(std::chrono::milliseconds timeout = 5s) {
    if (!held_.empty()) {
      frame::Envelope first = std::move(held_.front());
      held_.pop_front();
      return first;
    }
    if (!platform::fd_io::wait_readable(stream_->fd(), timeout).value_or(false))
      return std::nullopt;
    auto envelope = codec::read_frame(stream_->fd());
    if (!envelope) return std::nullopt;
    return std::move(*envelope);
  }

  // The next frame of `kind`, dropping the others.
  std::optional<frame::Envelope> next_of(std::string_view kind,
                                         std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto envelope = next(left);
      if (!envelope) return std::nullopt;
      if (envelope->kind == kind) return envelope;
    }
    return std::nullopt;
  }

  // Waits until a frame of each of `kinds` came, in any order.
  bool saw_all(std::vector<std::string> kinds, std::chrono::milliseconds timeout = 5s) {
    while (!kinds.empty()) {
      auto envelope = next(timeout);
      if (!envelope) return false;
      std::erase(kinds, envelope->kind);
    }
    return true;
  }

  // True when the broker closed the connection within the time.
  bool closed_within(std::chrono::milliseconds timeout) {
    if (!platform::fd_io::wait_readable(stream_->fd(), timeout).value_or(false)) return false;
    char byte;
    return ::read(stream_->fd(), &byte, 1) <= 0;
  }

  // Spawns and gives the session id from "spawned".
  std::uint64_t spawn(std::string program, std::vector<std::string> args,
                      std::string endpoint = {}) {
    msg::SpawnReq req;
    req.program = std::move(program);
    req.args = std::move(args);
    req.rows = 24;
    req.cols = 80;
    req.endpoint = std::move(endpoint);
    send_record("spawn", req);
    // The session's first output, even its exit, can come before "spawned": it is kept for next().
    std::deque<frame::Envelope> before;
    std::optional<frame::Envelope> spawned;
    while ((spawned = next()) && spawned->kind != "spawned") before.push_back(std::move(*spawned));
    held_.insert(held_.begin(), std::make_move_iterator(before.begin()),
                 std::make_move_iterator(before.end()));
    if (!spawned) {
      ADD_FAILURE() << "no spawned";
      return 0;
    }
    return record::read<msg::Spawned>(spawned->payload)->session_id;
  }

  int fd() const { return stream_->fd(); }

 private:
  std::optional<platform::local_socket::Stream> stream_;
  std::deque<frame::Envelope> held_;
};

inline std::string message_of(const frame::Envelope& error) {
  return record::read<msg::ErrorEvent>(error.payload)->message;
}

// Collects output of one session until `marker` shows up.
// Keeps what a session's child writes, whichever wait reads it.
struct SeenOutput {
  std::uint64_t session = 0;
  std::string text;

  void take(const frame::Envelope& envelope) {
    if (envelope.kind != "output") return;
    auto event = record::read<msg::OutputEvent>(envelope.payload);
    if (!event || event->session_id != session) return;
    auto bytes = platform::base64::decode(event->data_b64);
    if (bytes) text.append(bytes->begin(), bytes->end());
  }
};

inline bool output_contains(TestClient& client, std::uint64_t session, std::string_view marker,
                            std::chrono::milliseconds timeout = 5s) {
  SeenOutput seen{session, ""};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto out = client.next_of("output", 200ms);
    if (!out) continue;
    seen.take(*out);
    if (seen.text.find(marker) != std::string::npos) return true;
  }
  return false;
}

inline msg::InputReq input_of(std::uint64_t session, std::string_view text,
                              std::optional<std::uint64_t> op = {}) {
  msg::InputReq req;
  req.session_id = session;
  req.data_b64 = platform::base64::encode(text);
  req.op_id = op;
  return req;
}

}  // namespace mox::broker::testing
