#include "soak_subscriber.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "mox/testkit/session_reader.hpp"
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

void note_seen(SessionSignals& signals, const testkit::SessionRead& read) {
  const auto last = read.received.last_seq();
  if (!last) return;
  std::uint64_t newest = signals.newest_seen.load();
  while (newest < *last && !signals.newest_seen.compare_exchange_weak(newest, *last)) {
  }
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

void read_out(Subscriber& sub) {
  testkit::read_session(sub.client, sub.read,
                        {.patience = read_out_patience(sub.owed),
                         .deadline = Clock::now() + kReadOutLimit,
                         .after_end = kAfterEnd});
}

}  // namespace

Subscriber::Subscriber(std::string label, const std::string& pipe, std::uint64_t session,
                       std::uint64_t record_bytes, std::uint64_t seed)
    : label(std::move(label)), client(pipe), read(session, record_bytes), dice(seed) {}

void run_subscriber(Subscriber& sub, SessionSignals& signals, const Scale& scale) {
  if (sub.reading == Reading::InPhases) {
    while (!sub.read.ended() && !signals.over) {
      read_phase(sub, scale);
      note_seen(signals, sub.read);
      if (!sub.read.ended()) pause_phase(sub, scale);
    }
  } else {
    while (!signals.over) std::this_thread::sleep_for(20ms);
  }
  read_out(sub);
  note_seen(signals, sub.read);
}

}  // namespace mox::bench::soak
