#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_env.hpp"
#include "mox/wire/net_types.hpp"

// The end-to-end runs against a broker served in this process, each through
// real sockets and a child on a real pty.
namespace mox::bench {

namespace msg = wire::msg;
namespace net = wire::net;

struct ThroughputRun {
  double seconds = 0;
  std::uint64_t bytes = 0;   // through the pty, after the ready marker
  std::uint64_t chunks = 0;  // output frames the controller read
  bool intact = false;       // every byte, in order, and seq without gaps
  int viewers_complete = 0;  // reading viewers that received everything in order
  int viewers_evicted = 0;
  int viewers_wrong = 0;         // reading viewers that got a gap, or an end without everything
  bool stalled_evicted = false;  // the stalled viewer read "viewer_evicted" at the end
  std::uint64_t rss_growth = 0;  // highest resident size above the start, in bytes
};

struct ThroughputSetup {
  std::uint64_t written = 0;
  int viewers = 0;
  bool stalled_viewer = false;
};

ThroughputRun broker_throughput(const ServedBroker& broker, const ThroughputSetup& setup);

struct AttachRun {
  double lock_wait_ms = 0;     // the longest any thread waited for the session lock
  double delivery_ms = 0;      // subscribe sent to the last replayed frame read
  std::uint64_t replayed = 0;  // output frames of the replay
  std::uint64_t backlog = 0;   // chunks in the backlog at the attach
  std::uint64_t replay_bytes = 0;
  bool complete = false;  // the whole backlog, in order
};

// One session whose backlog is full (its child then idles); each call
// attaches a new subscriber to it with the given intent.
class FullBacklog {
 public:
  explicit FullBacklog(const ServedBroker& broker);
  ~FullBacklog();
  AttachRun attach(net::AttachIntent intent);

 private:
  const ServedBroker& broker_;
  std::unique_ptr<FrameClient> owner_;
  std::uint64_t session_ = 0;
};

struct OwedTailRun {
  double delivery_ms = 0;   // reading again to the last byte read
  std::uint64_t bytes = 0;  // through the pty, the ready marker included
  std::uint64_t chunks = 0;
  bool complete = false;  // every byte, in order, and seq without gaps
};

// A controller that reads nothing for `busy` while its child writes
// `written` bytes, more than its queue holds, and then waits quietly; then
// it reads: how soon it has the whole output, the child writing nothing more.
OwedTailRun owed_tail(const ServedBroker& broker, std::uint64_t written,
                      std::chrono::milliseconds busy);

// Milliseconds from the drop of a brain, just after typing a marker, to its
// successor seeing the marker echoed, per cycle.
std::vector<double> handoff_times(const ServedBroker& broker, int cycles);

struct SpawnCycles {
  std::vector<double> times;  // spawn sent to "spawned" read, in milliseconds
  std::size_t threads_before = 0, threads_after = 0;
  std::size_t fds_before = 0, fds_after = 0;
};

SpawnCycles spawn_cycles(const ServedBroker& broker, int cycles);

// Milliseconds from "input" of one byte to the "output" that echoes it.
std::vector<double> broker_round_trips(const ServedBroker& broker, int count);

}  // namespace mox::bench
