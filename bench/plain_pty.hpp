#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mox/platform/unique_fd.hpp"
#include "mox/term/pty.hpp"

// The ceiling every figure is compared with: the same child on a pty opened
// by the same terminal layer (so in the same terminal mode), read by one
// plain blocking loop with no broker in between.
namespace mox::bench {

class PlainPty {
 public:
  explicit PlainPty(std::vector<std::string> args);
  ~PlainPty();

  // Blocks for the next bytes into `buffer`; 0 at the end of the output.
  std::size_t read_some(std::vector<std::uint8_t>& buffer);
  // The same, then what is already waiting behind it, up to the buffer's size,
  // as the broker's reader makes its chunks; 0 at the end of the output.
  std::size_t read_chunk(std::vector<std::uint8_t>& buffer);
  void write(std::string_view bytes);
  // Reads and drops output until `text` has been seen.
  void read_until(std::string_view text);

 private:
  std::shared_ptr<term::pty::PtySession> pty_;
  platform::UniqueFd output_;
};

struct PlainThroughput {
  double seconds = 0;
  std::uint64_t bytes = 0;
  bool intact = false;
};

// Time from the go line to the last byte of `written` bytes of pattern.
PlainThroughput plain_throughput(std::uint64_t written);
// Round trips of one byte through the echoing child, in milliseconds.
std::vector<double> plain_round_trips(int count);
// Time of one spawn through the terminal layer (start to a running child), in
// milliseconds, per cycle.
std::vector<double> plain_spawns(int count);
// Time of `openpty` and `posix_spawnp` of the same child in a session of its
// own on the pty, as a plain program starts it, in milliseconds, per cycle.
std::vector<double> posix_spawns(int count);

}  // namespace mox::bench
