#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/session_reader.hpp"
#include "soak_plan.hpp"

// The subscribers of a session: how each reads, on a thread of its own, and
// what it is owed.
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

enum class Reading { InPhases, Stalls, Silent };

// What the subscribers of one session share with its driver.
struct SessionSignals {
  // The child has gone: subscribers read out what is left.
  std::atomic<bool> over{false};
  std::atomic<std::uint64_t> newest_seen{0};
};

struct Subscriber {
  Subscriber(std::string label, const std::string& pipe, std::uint64_t session,
             std::uint64_t record_bytes, std::uint64_t seed);

  std::string label;
  wire::client::FrameClient client;
  testkit::SessionRead read;
  std::optional<std::string> by;
  std::uint64_t from_seq = 0;
  bool viewer = false;
  Reading reading = Reading::InPhases;
  // The error its subscribe met, and when.
  std::optional<std::string> refused;
  Clock::time_point refused_at;
  Dice dice;
  std::atomic<Owed> owed{Owed::Nothing};
  std::atomic<bool> paused_long{false};
  std::thread thread;
};

// The body of a subscriber's thread: reads as its plan says until the session
// is over, then reads out what is left.
void run_subscriber(Subscriber& sub, SessionSignals& signals, const Scale& scale);

}  // namespace mox::bench::soak
