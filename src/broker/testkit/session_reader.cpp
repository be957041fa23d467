/*
 * Reads frames off one connection and sorts them into the SessionReads they belong to.
 * read_sessions runs the loop: it waits for a frame, offers it to the reads until take_frame
 * accepts it, and sleeps when ahead of the planned rate. read_session is the same loop with a
 * single read.
 */
#include "mox/testkit/session_reader.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>

#include "mox/platform/base64.hpp"

namespace mox::testkit {

using Clock = std::chrono::steady_clock;
namespace client = wire::client;

bool take_frame(SessionRead& read, std::string_view body) {
  if (client::u64_field(body, "session_id") != read.session) return false;
  const std::string_view kind = client::kind_of(body);
  // Past the end a frame is only counted, whatever its kind; late output is neither decoded nor
  // checked.
  if (read.ended()) {
    ++read.after_end;
    return true;
  }
  if (kind == "output") {
    const auto now = Clock::now();
    if (read.last_output_at)
      read.longest_between_outputs =
          std::max(read.longest_between_outputs, now - *read.last_output_at);
    read.last_output_at = now;
    auto bytes = platform::base64::decode(client::text_field(body, "data_b64"));
    // Data that does not decode becomes an empty piece, so its seq still reaches the order check.
    const std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    read.output_bytes += text.size();
    read.received.take(client::u64_field(body, "seq").value_or(0), text);
  } else if (kind == "exit") {
    read.exit_code = client::i64_field(body, "code");
  } else if (kind == "displaced") {
    read.displaced = true;
  } else if (kind == "viewer_evicted") {
    read.viewer_evicted = true;
  }
  return true;
}

void read_session(client::FrameClient& client, SessionRead& read, const ReadPlan& plan) {
  SessionRead* const reads[] = {&read};
  read_sessions(client, reads, plan);
}

void read_sessions(client::FrameClient& client, std::span<SessionRead* const> reads,
                   const ReadPlan& plan) {
  const auto all_ended = [&] {
    return std::ranges::all_of(reads, [](const SessionRead* read) { return read->ended(); });
  };
  const auto enough = [&] {
    return plan.enough &&
           std::ranges::any_of(reads, [&](const SessionRead* read) { return plan.enough(*read); });
  };
  const auto start = Clock::now();
  std::uint64_t paced = 0;
  std::optional<Clock::time_point> ended_at;
  while (Clock::now() < plan.deadline) {
    // The end is timed once, when the last stream ends; from then on plan.enough is no longer
    // asked and only after_end and the deadline count.
    if (all_ended()) {
      if (!ended_at) ended_at = Clock::now();
      if (Clock::now() - *ended_at >= plan.after_end) return;
    } else if (enough()) {
      return;
    }
    // Patience starts anew with each frame, while after_end is one fixed window: with 500 ms
    // planned and 200 gone, this waits 300.
    const auto wait = ended_at ? plan.after_end - (Clock::now() - *ended_at) : plan.patience;
    auto body = client.next_body(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    if (!body) {
      if (ended_at) continue;
      return;
    }
    const std::size_t size = body->size();
    // Stops at the first read that accepts the frame, so each read needs a session of its own.
    const bool taken =
        std::ranges::any_of(reads, [&](SessionRead* read) { return take_frame(*read, *body); });
    if (!taken || plan.bytes_per_second <= 0) continue;
    // The rate is held over the whole run, not frame by frame: at 1000 bytes a second, 2500 bytes
    // are due 2.5 s after the start, and a reader already later than that does not sleep.
    paced += size;
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(paced) / plan.bytes_per_second)));
  }
}

}  // namespace mox::testkit
