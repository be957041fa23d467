#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/testkit/frame_client.hpp"
#include "mox/testkit/records.hpp"

// A brain's reading of one session whose child writes the record stream, as
// the tests and the soak read it: every output checked at its offset, the
// frames that end the stream, and anything that comes after them.
namespace mox::testkit {

struct SessionRead {
  explicit SessionRead(std::uint64_t session_id, std::uint64_t record_bytes)
      : session(session_id), received(record_bytes) {}

  std::uint64_t session;
  records::Received received;
  std::optional<std::int64_t> exit_code;
  bool displaced = false;
  bool viewer_evicted = false;
  // Bytes of output, decoded.
  std::uint64_t output_bytes = 0;
  // Frames of the session after its "exit" or a notice that ended the role.
  std::size_t after_end = 0;
  // The longest time between two of its outputs, as the brain took them.
  std::chrono::steady_clock::duration longest_between_outputs{};
  std::optional<std::chrono::steady_clock::time_point> last_output_at;

  bool ended() const { return exit_code || displaced || viewer_evicted; }
};

struct ReadPlan {
  // Bytes a second of the frames read, as they come on the wire; 0 reads
  // as fast as they come.
  double bytes_per_second = 0;
  // Stops once nothing came for this long.
  std::chrono::milliseconds patience{10000};
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Stops, beside the end of the stream, once this holds.
  std::function<bool(const SessionRead&)> enough = {};
  // Reads on past the end of the stream for this long, to see what follows it.
  std::chrono::milliseconds after_end{0};
};

// Takes one frame into `read`: for a reader that looks at some frames itself,
// such as a subscribe's reply, and hands on those of the session. False when
// the frame is not of `read.session`.
bool take_frame(SessionRead& read, std::string_view body);

// Reads `client`'s frames of `read.session` into `read` as `plan` says.
void read_session(wire::client::FrameClient& client, SessionRead& read, const ReadPlan& plan);
// The same for several sessions on one connection, read at the plan's rate
// in all. It stops once every stream has ended, or once `plan.enough` holds
// for one of them.
void read_sessions(wire::client::FrameClient& client, std::span<SessionRead* const> reads,
                   const ReadPlan& plan);

}  // namespace mox::testkit
