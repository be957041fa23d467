#pragma once

#include <cstdint>
#include <vector>

#include "mox/testkit/broker_process.hpp"

// Several sessions streaming at once, each to a controller of its own, through
// a broker in a process of its own, beside as many plain readers of as many
// ptys; with the processor time each side spent.
namespace mox::bench {

struct SessionsRun {
  double seconds = 0;        // the go lines sent to the last byte read
  std::uint64_t bytes = 0;   // through every pty, after the ready markers
  std::uint64_t chunks = 0;  // output frames the controllers read (none for plain readers)
  double cpu_seconds = 0;    // the broker's process, or the plain reading threads
  bool intact = false;       // every byte of every session in order, seq without gaps
};

// The rounds of one side: the median aggregate rate and processor time per
// GiB, each with its range; intact when every round was.
struct SessionsSummary {
  double rate = 0, slowest = 0, fastest = 0;  // bytes per second
  double cpu_per_gib = 0, cpu_least = 0, cpu_most = 0;
  double chunk_bytes = 0;  // bytes per output frame, over all rounds
  bool intact = false;
};
SessionsSummary summarize(const std::vector<SessionsRun>& rounds);

SessionsRun broker_sessions(const testkit::BrokerProcess& broker, int sessions,
                            std::uint64_t written_each);
SessionsRun plain_sessions(int sessions, std::uint64_t written_each);

}  // namespace mox::bench
