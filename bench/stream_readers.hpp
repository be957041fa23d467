#pragma once

#include <atomic>
#include <cstdint>

#include "bench_env.hpp"
#include "pattern.hpp"

// The clients that read a stream of "output" frames, the same whether a
// broker or a plain fan-out program sends them.
namespace mox::bench {

// Output of one session read in order: seq must run 0, 1, 2, ... with no gap.
struct OrderedStream {
  std::uint64_t next_seq = 0;
  bool in_order = true;

  void take(std::uint64_t seq) {
    if (seq != next_seq) in_order = false;
    next_seq = seq + 1;
  }
};

// The controller reads every byte and compares it with the pattern.
struct ControllerReader {
  FrameClient& client;
  PatternCheck check{};
  OrderedStream order{};
  bool exited = false;

  bool read_until(std::uint64_t bytes);
  // Every byte of a child's `written` bytes, in order, after the ready marker.
  bool intact(std::uint64_t written) const;
};

// A viewer reads its frames as fast as they come and checks their order and
// sizes, without decoding them. One that is neither complete nor evicted got
// a wrong stream.
struct ViewerResult {
  bool complete = false;  // every byte, in order
  bool evicted = false;   // "viewer_evicted" after output in order: the broker let it go
};

// Reads until `expected` bytes came; counts its "subscribed" into `subscribed`.
ViewerResult read_as_viewer(FrameClient& client, std::uint64_t expected,
                            std::atomic<int>& subscribed);

}  // namespace mox::bench
