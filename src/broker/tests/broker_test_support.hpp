#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "broker_state.hpp"
#include "mox/broker/broker.hpp"
#include "mox/platform/base64.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/sanitizer.hpp"
#include "mox/store/info.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/served_broker.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/testkit/wait.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/msg.hpp"
#include "mox/wire/transport.hpp"
#include "translator.hpp"

namespace mox::programs {
// The path of translator_fixture in this build.
extern const char* const translator_fixture;
}  // namespace mox::programs

namespace mox::broker::testing {

namespace frame = wire::frame;
namespace codec = wire::codec;
namespace msg = wire::msg;
namespace transport = wire::transport;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::ServedBroker;
using testkit::TempHome;
using TestClient = wire::client::FrameClient;
using wire::client::Passed;

// Spawns and gives the session id from "spawned"; the frames before it are
// kept for the next reads.
inline std::uint64_t spawn_session(TestClient& client, std::string program,
                                   std::vector<std::string> args, std::string endpoint = {}) {
  auto id = wire::client::spawn(client, std::move(program), std::move(args), std::move(endpoint));
  if (!id) ADD_FAILURE() << "no spawned";
  return id.value_or(0);
}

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

using wire::client::input_request;

// Lines, so the terminal's line discipline keeps every byte until the child reads.
inline std::string big_input() {
  std::string text;
  while (text.size() < 64 * 1024) text += std::string(99, 'k') + "\n";
  return text;
}

// The answer to the next journaled input: its kind and text.
inline std::pair<std::string, std::string> next_answer(TestClient& client, SeenOutput& seen) {
  for (;;) {
    auto answer = client.next(5s);
    if (!answer) return {"timeout", ""};
    seen.take(*answer);
    if (answer->kind == "applied") {
      auto applied = record::read<msg::AppliedEvent>(answer->payload);
      return {applied->applied_now ? "applied-now" : "applied-before", ""};
    }
    if (answer->kind == "error") return {"error", message_of(*answer)};
  }
}

// Sends one journaled input and gives the answer's kind and text.
inline std::pair<std::string, std::string> send_journaled(TestClient& client, SeenOutput& seen,
                                                          std::uint64_t op,
                                                          const std::string& text) {
  client.send_record("input", input_request(seen.session, text, op));
  return next_answer(client, seen);
}

// Reads into `seen` until `marker` is in it; false once nothing came for `patience`.
inline bool wait_for_output(TestClient& client, SeenOutput& seen, std::string_view marker,
                            std::chrono::milliseconds patience = 10s) {
  while (seen.text.find(marker) == std::string::npos) {
    auto envelope = client.next(patience);
    if (!envelope) return false;
    seen.take(*envelope);
  }
  return true;
}

inline std::size_t occurrences(std::string_view text, std::string_view marker) {
  std::size_t count = 0;
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1))
    ++count;
  return count;
}

inline std::string op_marker(std::uint64_t op) { return fmt::format("<op {}>", op); }

// One journaled input of `size` bytes: its marker, then lines, so the
// terminal keeps every byte until the child reads.
inline std::string op_input(std::uint64_t op, std::size_t size) {
  std::string text = op_marker(op) + "\n";
  static const std::string lines = big_input();
  while (text.size() < size) text += lines;
  text.resize(size);
  text.back() = '\n';
  return text;
}

// Reads into `seen` up to the next frame of `kind`.
inline bool wait_for_kind(TestClient& client, SeenOutput& seen, std::string_view kind) {
  for (;;) {
    auto envelope = client.next(10s);
    if (!envelope) return false;
    seen.take(*envelope);
    if (envelope->kind == kind) return true;
  }
}

// Queues a translation job of `script` for `endpoint` and waits until the
// binary has begun it, which it says by creating `sign`.
inline void start_job(TestClient& client, SeenOutput& seen, std::string_view endpoint,
                      const fs::path& sign, std::string_view script) {
  client.send_record(
      "endpoint-input",
      msg::EndpointInputReq{std::string(endpoint), platform::base64::encode(fmt::format(
                                                       "#touch {}\n{}", sign.string(), script))});
  ASSERT_TRUE(wait_for_kind(client, seen, "endpoint-injected"));
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(sign); }, 10s)) << sign;
}

// The backpressure mark in the agent's record at `perch`.
inline std::optional<bool> backpressure_of(const fs::path& perch) {
  auto info = store::info::read_info(perch);
  EXPECT_TRUE(info);
  return info ? info->input_backpressure : std::nullopt;
}

// The session's translator has faulted for good, so its input now goes raw.
inline bool translator_faulted(const ServedBroker& served, std::uint64_t session) {
  auto entry = state_of(served.broker).sessions->find(session);
  return entry && entry->translator && entry->translator->faulted();
}

// AddressSanitizer keeps freed memory aside, up to 256 MiB, to catch a use
// after the free; a broker process started while this lives keeps little, for
// its own memory is what is looked at.
inline std::optional<testkit::ScopedEnv> small_asan_quarantine() {
  if (!platform::sanitizer::kAddress) return std::nullopt;
  const std::string options = platform::env::get("ASAN_OPTIONS").value_or("");
  return std::optional<testkit::ScopedEnv>(
      std::in_place, "ASAN_OPTIONS",
      options + (options.empty() ? "" : ":") + "quarantine_size_mb=1");
}

// Spawns a `sh` child that reads nothing until `gate` exists, then runs `then`: a queue behind it
// fills however slowly the test runs, and the test says when it drains. Returns once the child
// has turned echo off, so nothing typed after is echoed back beside what the child writes.
// With a `translator`, the session has that translation binary.
inline SeenOutput spawn_gated(TestClient& client, const fs::path& gate, std::string_view then,
                              std::string endpoint = {},
                              std::optional<std::string> translator = {}) {
  const auto script =
      fmt::format("stty -echo; echo GATED; while [ ! -e '{}' ]; do sleep 0.02; done; exec {}",
                  gate.string(), then);
  msg::SpawnReq req = wire::client::spawn_request("sh", {"-c", script}, std::move(endpoint));
  req.translation_binary = std::move(translator);
  const auto spawned = wire::client::spawn_child(client, req);
  if (!spawned) ADD_FAILURE() << "no spawned";
  SeenOutput seen{spawned ? spawned->session_id : 0, ""};
  if (!wait_for_output(client, seen, "GATED")) ADD_FAILURE() << "the gated child never started";
  return seen;
}

// What a brain read of one session: each output's seq, how many bytes came,
// the last bytes of the output and the code of its "exit". Only the end of
// each output is decoded: a stream of many MiB is counted, not read.
struct ReadStream {
  static constexpr std::size_t kTailBytes = 12;

  std::vector<std::uint64_t> seqs;
  std::size_t bytes = 0;
  std::string tail;
  std::optional<std::int64_t> exit_code;

  // Takes one frame's body; false once it was "exit".
  bool take(std::string_view body) {
    const std::string_view kind = wire::client::kind_of(body);
    if (kind == "exit") {
      exit_code = wire::client::i64_field(body, "code");
      return false;
    }
    if (kind != "output") return true;
    seqs.push_back(wire::client::u64_field(body, "seq").value_or(0));
    const std::string_view text = wire::client::text_field(body, "data_b64");
    const std::size_t size = platform::base64::decoded_size(text);
    bytes += size;
    // Groups of four characters decode on their own, so the last ones give the last bytes.
    const auto end =
        platform::base64::decode(text.substr(text.size() - std::min<std::size_t>(text.size(), 16)));
    if (!end) ADD_FAILURE() << "undecodable output";
    if (size >= kTailBytes) tail.clear();
    if (end) tail.append(end->begin(), end->end());
    if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
    return true;
  }

  // Each seq above the one before: nothing repeated, nothing out of order.
  bool rising() const {
    return std::ranges::adjacent_find(seqs, std::greater_equal<>()) == seqs.end();
  }

  // Where the seqs did not follow one another, as the indexes of the later ones.
  std::vector<std::size_t> gaps() const {
    std::vector<std::size_t> at;
    for (std::size_t i = 1; i < seqs.size(); ++i)
      if (seqs[i] != seqs[i - 1] + 1) at.push_back(i);
    return at;
  }
};

// Reads one session's frames into `stream` until its "exit", until `enough`
// holds, until nothing came for `patience` or until `deadline`, pausing
// `pause` after each frame as a slow brain would.
template <class Enough>
void read_stream(TestClient& client, ReadStream& stream, Enough&& enough,
                 std::chrono::milliseconds patience, std::chrono::steady_clock::time_point deadline,
                 std::chrono::microseconds pause = {}) {
  while (std::chrono::steady_clock::now() < deadline) {
    auto body = client.next_body(patience);
    if (!body || !stream.take(*body) || enough(stream)) return;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

inline void read_until_exit(TestClient& client, ReadStream& stream,
                            std::chrono::milliseconds patience) {
  read_stream(
      client, stream, [](const ReadStream&) { return false; }, patience,
      std::chrono::steady_clock::time_point::max());
}

inline ReadStream read_until_exit(TestClient& client, std::chrono::milliseconds patience = 20s) {
  ReadStream stream;
  read_until_exit(client, stream, patience);
  return stream;
}

// A child of `script` under sh, whose process group is killed when the test
// ends: it may leave a process behind that the broker no longer knows, and
// that would keep its terminal, and so the broker's stop, waiting. The group
// comes with "spawned", since the child may be gone before anyone asks.
struct ShellChild {
  std::uint64_t session = 0;
  pid_t group = 0;

  ShellChild(TestClient& client, std::string script) {
    auto spawned = wire::client::spawn_child(client, "/bin/sh", {"-c", std::move(script)});
    if (!spawned) {
      ADD_FAILURE() << "no spawned";
      return;
    }
    session = spawned->session_id;
    group = static_cast<pid_t>(spawned->pid.value_or(0));
  }
  ShellChild(const ShellChild&) = delete;
  ShellChild& operator=(const ShellChild&) = delete;
  ~ShellChild() {
    // It leads its own session, so its pid names its group.
    if (group > 0) ::kill(-group, SIGKILL);
  }
};

// How many connections the session has as its controller and viewers.
inline std::size_t subscribers_of(const ServedBroker& served, std::uint64_t session) {
  auto entry = state_of(served.broker).sessions->find(session);
  return entry ? entry->session->lock()->subscriber_conns().size() : 0;
}

}  // namespace mox::broker::testing
