#include "soak_subscriber.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mox/testkit/session_reader.hpp"
#include "mox/testkit/wait.hpp"
#include "soak_plan.hpp"

namespace mox::bench::soak {

using namespace std::chrono_literals;

namespace {

// A controller that makes no progress for 5 s may lose its place: pauses are
// either this long or at most the scale's short pause, never in between.
constexpr Millis kLongPause = 6s;
constexpr Millis kLongestPause = 7s;
// How long a subscriber reading out waits for more: one owed an end waits
// long enough for a writer left behind to be given up on (5 s); one that
// may be owed it, less; one owed nothing, briefly.
constexpr Millis kOwedPatience = 8s;
constexpr Millis kUncertainPatience = 2s;
constexpr Millis kNothingPatience = 500ms;
constexpr auto kReadOutLimit = 60s;
// Read on past an end frame, to see whatever follows it.
constexpr Millis kAfterEnd = 300ms;
// Bytes a second a paced controller reads: slower than a streaming child
// writes, yet its socket takes something several times a second, far within
// the 5 s after which a controller behind loses its place.
constexpr std::uint64_t kSlowestPace = 1'000'000;
constexpr std::uint64_t kFastestPace = 16'000'000;
// Bytes a steady brain takes off its socket at a time: small, so that it
// reads steadily rather than in bursts.
constexpr std::size_t kSteadyPiece = 4096;
// How long a steady brain or one reading out reads before it looks again
// whether to hold still or whether it has read enough.
constexpr Millis kSlice = 250ms;

Millis read_out_patience(Owed owed) {
  switch (owed) {
    case Owed::Nothing:
    case Owed::NoOutput:
      return kNothingPatience;
    case Owed::Uncertain:
      return kUncertainPatience;
    default:
      return kOwedPatience;
  }
}

void note_seen(const Subscriber& sub) {
  const auto last = sub.read.received.last_seq();
  if (!last) return;
  std::uint64_t newest = sub.signals.newest_seen.load();
  while (newest < *last && !sub.signals.newest_seen.compare_exchange_weak(newest, *last)) {
  }
}

std::vector<testkit::SessionRead*> reads_of(std::span<Subscriber* const> subs) {
  std::vector<testkit::SessionRead*> reads;
  for (Subscriber* sub : subs) reads.push_back(&sub->read);
  return reads;
}

void read_phase(Subscriber& sub, const Scale& scale) {
  const Millis length = sub.dice.between(200ms, scale.longest_reading);
  const bool paced = !sub.viewer && sub.dice.chance(0.4);
  const double rate =
      paced ? static_cast<double>(sub.dice.spread_between(kSlowestPace, kFastestPace)) : 0;
  testkit::read_session(
      sub.client, sub.read,
      {.bytes_per_second = rate, .patience = length, .deadline = Clock::now() + length});
}

// A viewer pauses seldom and briefly: its queue holds only 256 frames.
void pause_phase(Subscriber& sub, const Scale& scale) {
  Millis pause;
  if (sub.viewer) {
    pause = sub.dice.chance(0.3) ? sub.dice.between(0ms, 300ms) : 0ms;
  } else if (scale.long_pauses && sub.dice.chance(0.15)) {
    sub.paused_long = true;
    pause = sub.dice.between(kLongPause, kLongestPause);
  } else {
    pause = sub.dice.between(0ms, scale.longest_short_pause);
  }
  std::this_thread::sleep_for(pause);
}

void read_in_phases(Subscriber& sub, const Scale& scale) {
  while (!sub.read.ended() && !sub.signals.over) {
    read_phase(sub, scale);
    note_seen(sub);
    if (!sub.read.ended()) pause_phase(sub, scale);
  }
}

// Until no session of `subs` goes on, never pausing but to hold still.
void read_steadily(wire::client::FrameClient& client, std::span<Subscriber* const> subs,
                   SteadyPace& pace) {
  const auto reads = reads_of(subs);
  // Off the socket already, as the spawn's reply was looked for: what it
  // kept is read at once, since the pace is that of the socket.
  testkit::read_sessions(client, reads,
                         {.patience = kSlice, .enough = [&](const testkit::SessionRead&) {
                            return !client.holds_frames();
                          }});
  const auto goes_on = [](const Subscriber* sub) {
    return !sub->read.ended() && !sub->signals.over;
  };
  while (std::ranges::any_of(subs, goes_on)) {
    pace.hold_while_asked();
    testkit::read_sessions(
        client, reads,
        {.bytes_per_second = pace.rate(), .patience = kSlice, .deadline = Clock::now() + kSlice});
    for (const Subscriber* sub : subs) note_seen(*sub);
  }
}

// Until each subscriber has its end, or nothing came for it for as long as it
// waits, then on past the ends.
void read_out(wire::client::FrameClient& client, std::span<Subscriber* const> subs, double rate) {
  const auto start = Clock::now();
  const auto limit = start + kReadOutLimit;
  const auto settled = [&](const Subscriber* sub) {
    if (sub->read.ended()) return true;
    const auto heard = std::max(start, sub->read.last_output_at.value_or(start));
    return Clock::now() - heard >= read_out_patience(sub->owed);
  };
  const auto reads = reads_of(subs);
  while (!std::ranges::all_of(subs, settled) && Clock::now() < limit)
    testkit::read_sessions(client, reads,
                           {.bytes_per_second = rate,
                            .patience = kSlice,
                            .deadline = std::min(limit, Clock::now() + kSlice)});
  testkit::read_sessions(client, reads,
                         {.bytes_per_second = rate,
                          .patience = kAfterEnd,
                          .deadline = Clock::now() + kAfterEnd,
                          .after_end = kAfterEnd});
  for (const Subscriber* sub : subs) note_seen(*sub);
}

}  // namespace

void read_in_small_pieces(wire::client::FrameClient& client) { client.read_at_most(kSteadyPiece); }

bool SteadyPace::hold(Millis patience) {
  asked_ = true;
  if (testkit::eventually([&] { return holding_.load(); }, patience)) return true;
  asked_ = false;
  return false;
}

void SteadyPace::release_at_full_speed() {
  rate_ = 0;
  asked_ = false;
}

void SteadyPace::hold_while_asked() {
  if (!asked_) return;
  holding_ = true;
  while (asked_) std::this_thread::sleep_for(1ms);
  holding_ = false;
}

Subscriber::Subscriber(std::string label, const std::string& pipe, SessionSignals& signals,
                       std::uint64_t session, std::uint64_t record_bytes, std::uint64_t seed)
    : label(std::move(label)),
      own_connection(std::in_place, pipe),
      client(*own_connection),
      signals(signals),
      read(session, record_bytes),
      dice(seed) {}

Subscriber::Subscriber(std::string label, wire::client::FrameClient& shared,
                       SessionSignals& signals, std::uint64_t session, std::uint64_t record_bytes,
                       std::uint64_t seed)
    : label(std::move(label)),
      client(shared),
      signals(signals),
      read(session, record_bytes),
      dice(seed) {}

void Subscriber::close() {
  if (own_connection) own_connection->close();
}

void run_subscriber(Subscriber& sub, const Scale& scale) {
  Subscriber* const subs[] = {&sub};
  switch (sub.reading) {
    case Reading::InPhases:
      read_in_phases(sub, scale);
      break;
    case Reading::Steady:
      read_steadily(sub.client, subs, sub.pace);
      break;
    case Reading::Stalls:
    case Reading::Silent:
      while (!sub.signals.over) std::this_thread::sleep_for(20ms);
      break;
  }
  read_out(sub.client, subs, sub.pace.rate());
}

void read_steadily_then_out(wire::client::FrameClient& client, std::span<Subscriber* const> subs,
                            SteadyPace& pace) {
  read_steadily(client, subs, pace);
  read_out(client, subs, pace.rate());
}

}  // namespace mox::bench::soak
