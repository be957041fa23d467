#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/platform/io_error.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/net_host.hpp"
#include "progress.hpp"
#include "writer_line.hpp"

namespace mox::broker {

namespace frame = wire::frame;
namespace net = wire::net;

using platform::IoResult;

// One frame as it goes on the wire (length prefix and body), encoded once and
// shared by every subscriber that is sent it.
using FrameBytes = std::shared_ptr<const std::string>;

// Encodes an envelope the system built; a frame that cannot be encoded is a
// broken invariant.
FrameBytes encode_frame(const frame::Envelope& envelope);

// The write side of one connection. Its writers take turns, in the order
// they came, and each frame is written whole in its writer's turn, so frames
// of different threads never interleave. A writer that finds the socket full
// between two frames lets the others go first; one that is halfway through a
// frame keeps its turn until the frame is out. A peer that pauses is waited
// for: between two frames for as long as it takes, since nothing is lost by
// waiting there. A frame stuck halfway while the peer reads nothing for
// `kStallLimit` marks the connection broken and shuts it down, since the rest
// of the frame cannot be dropped without spoiling the stream, and a peer that
// never reads must not pin a writer for ever.
class ConnWriter : public net::FrameSink {
 public:
  using Clock = Progress::Clock;
  static constexpr std::chrono::seconds kStallLimit{120};
  // How often a writer that waits looks whether the peer has read some, and
  // whether its frames are still wanted.
  static constexpr std::chrono::milliseconds kLookEvery{250};

  // Shares ownership of the connection's descriptor with the reading side.
  explicit ConnWriter(platform::local_socket::Stream stream,
                      std::chrono::milliseconds stall_limit = kStallLimit);

  [[nodiscard]] IoResult<> write_envelope(const frame::Envelope& envelope) override;
  [[nodiscard]] IoResult<> write_frame(const std::string& bytes);
  // Writes `frames` in order, each whole, in as few system calls as the
  // socket takes; `whole` counts the frames that went out completely, also
  // when a later one failed.
  [[nodiscard]] IoResult<> write_frames(std::span<const FrameBytes> frames, std::size_t& whole);

  using StillWanted = WriterLine::StillWanted;
  // Told in the writer's turn, after each write that the peer's socket took,
  // how many frames have gone out whole so far.
  using SentHook = std::function<void(std::size_t whole)>;

  // The same, only while `still_wanted()`: it is asked in the writer's turn
  // before each frame, and every kLookEvery while the writer waits for its
  // turn or for room between two frames. False when the writer stopped
  // because the rest was no longer wanted.
  [[nodiscard]] IoResult<bool> write_frames_if(std::span<const FrameBytes> frames,
                                               std::size_t& whole, const StillWanted& still_wanted,
                                               const SentHook& on_sent);

  // When the peer last got on: its socket took a write, or a writer waiting
  // for room saw it read some of what it had not yet.
  Clock::time_point last_progress() const { return progress_.last(); }
  bool broken() const { return broken_.load(std::memory_order_acquire); }
  // Ends the connection both ways: its reader sees the end, writes fail.
  void shut_down() const;

 private:
  struct Writing;
  enum class Waited { Room, Unwanted };

  [[nodiscard]] IoResult<bool> write_in_turns(Writing& writing);
  // Waits in line for a turn, given up on once the frames are no longer wanted.
  [[nodiscard]] bool take_turn(const Writing& writing, std::optional<WriterTurn>& turn);
  // One write of the next frames, at most `most_frames` of them.
  [[nodiscard]] IoResult<std::size_t> send_some(Writing& writing, std::size_t most_frames);
  [[nodiscard]] IoResult<Waited> wait_for_room(const Writing& writing);
  [[nodiscard]] platform::IoError broke(platform::IoError error);

  platform::local_socket::Stream stream_;
  const std::chrono::milliseconds stall_limit_;
  WriterLine line_;
  Progress progress_;
  std::atomic<bool> broken_{false};
};

using ConnRef = std::shared_ptr<ConnWriter>;

// Writes, ignoring failures: the connection's own reader notices a dead peer.
void send_envelope(const ConnRef& conn, const frame::Envelope& envelope);
// "error" with ErrorEvent {message}.
void send_error(const ConnRef& conn, std::string message);

}  // namespace mox::broker
