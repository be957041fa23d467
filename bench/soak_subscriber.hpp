#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/session_reader.hpp"
#include "soak_plan.hpp"

// The subscribers of a session: how each reads, on a thread of its own or
// beside other sessions on one connection, and what it is owed.
namespace mox::bench::soak {

// What a subscriber is owed when its session is over.
enum class Owed {
  Exit,            // the controller in place: "exit", unless it paused long
  ExitOrEviction,  // a viewer: "exit", or "viewer_evicted"
  Displaced,       // taken over: "displaced", then nothing
  Nothing,         // dropped without a message, refused, or gone
  Uncertain,       // handed control back, where the end may have come first
  NoOutput,        // told busy_controlled: nothing of the session at all
};

enum class Reading { InPhases, Steady, Stalls, Silent };

// What the subscribers of one session share with its driver.
struct SessionSignals {
  // The child has gone: subscribers read out what is left.
  std::atomic<bool> over{false};
  std::atomic<std::uint64_t> newest_seen{0};
};

// The pace of a brain that reads steadily, which a take-over behind it may
// ask to hold still a moment.
class SteadyPace {
 public:
  explicit SteadyPace(double rate = 0) : rate_(rate) {}

  // Bytes a second; 0: as fast as the frames come.
  double rate() const { return rate_; }
  void set_rate(double rate) { rate_ = rate; }
  // True once the brain holds still, within `patience`; it reads nothing
  // until released.
  bool hold(Millis patience);
  // It goes on reading, what is left at once.
  void release_at_full_speed();
  // The brain's thread, between its reads: waits while it is asked to hold.
  void hold_while_asked();

 private:
  std::atomic<double> rate_;
  std::atomic<bool> asked_{false};
  std::atomic<bool> holding_{false};
};

struct Subscriber {
  // On a connection of its own.
  Subscriber(std::string label, const std::string& pipe, SessionSignals& signals,
             std::uint64_t session, std::uint64_t record_bytes, std::uint64_t seed);
  // On a connection that other sessions' subscribers share, which reads it.
  Subscriber(std::string label, wire::client::FrameClient& shared, SessionSignals& signals,
             std::uint64_t session, std::uint64_t record_bytes, std::uint64_t seed);

  // Closes its connection, unless it shares it.
  void close();

  std::string label;
  // Its own connection, unless it shares one.
  std::optional<wire::client::FrameClient> own_connection;
  wire::client::FrameClient& client;
  SessionSignals& signals;
  testkit::SessionRead read;
  std::optional<std::string> by;
  std::uint64_t from_seq = 0;
  bool viewer = false;
  Reading reading = Reading::InPhases;
  SteadyPace pace;
  // The error its subscribe met, and when.
  std::optional<std::string> refused;
  Clock::time_point refused_at;
  Dice dice;
  std::atomic<Owed> owed{Owed::Nothing};
  std::atomic<bool> paused_long{false};
  // A take-over behind a controller held still: the session held `from_seq`,
  // so its first output is that one; the one it replaced gets at most the
  // frame on its way at or past it.
  bool starts_at_from_seq = false;
  std::optional<std::uint64_t> successor_from_seq;
  std::thread thread;
};

// A brain that reads steadily takes its socket in small pieces from its first
// read on, the reply it waits for too: one large read would hold more than it
// reads in seconds, a time in which the broker sees it read nothing.
void read_in_small_pieces(wire::client::FrameClient& client);

// The body of a subscriber's thread: reads as its plan says until the session
// is over, then reads out what is left.
void run_subscriber(Subscriber& sub, const Scale& scale);

// The body of a shared connection's thread: reads the sessions of `subs`
// steadily at the pace's rate in all until each is over, then reads out what
// is left.
void read_steadily_then_out(wire::client::FrameClient& client, std::span<Subscriber* const> subs,
                            SteadyPace& pace);

}  // namespace mox::bench::soak
