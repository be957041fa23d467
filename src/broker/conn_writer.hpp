#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/platform/io_error.hpp"
#include "mox/platform/local_socket.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/net_host.hpp"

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

// The write side of one connection. Every frame is written whole under its
// lock, so frames of different threads never interleave. A peer that pauses
// is waited for: between two frames for as long as it takes, since nothing is
// lost by waiting there. A frame stuck halfway for `kStallLimit` marks the
// connection broken and shuts it down, since the rest of the frame cannot be
// dropped without spoiling the stream, and a peer that never reads must not
// pin a writer for ever.
class ConnWriter : public net::FrameSink {
 public:
  static constexpr std::chrono::seconds kStallLimit{120};

  // Shares ownership of the connection's descriptor with the reading side.
  explicit ConnWriter(platform::local_socket::Stream stream,
                      std::chrono::milliseconds stall_limit = kStallLimit);

  [[nodiscard]] IoResult<> write_envelope(const frame::Envelope& envelope) override;
  [[nodiscard]] IoResult<> write_frame(const std::string& bytes) MOX_EXCLUDES(mutex_);
  // Writes `frames` in order, each whole, under one hold of the lock and in as
  // few system calls as the socket takes; `whole` counts the frames that went
  // out completely, also when a later one failed.
  [[nodiscard]] IoResult<> write_frames(std::span<const FrameBytes> frames, std::size_t& whole)
      MOX_EXCLUDES(mutex_);

  // Told, with the lock held, after each write that the peer's socket took,
  // how many frames have gone out whole so far.
  using SentHook = std::function<void(std::size_t whole)>;

  // The same, only when `still_wanted()`, asked with the lock held; gives
  // false when they were not wanted.
  template <class Predicate>
  [[nodiscard]] IoResult<bool> write_frames_if(std::span<const FrameBytes> frames,
                                               std::size_t& whole, Predicate&& still_wanted,
                                               const SentHook& on_sent) MOX_EXCLUDES(mutex_) {
    const std::vector<std::string_view> views = views_of(frames);
    platform::LockGuard lock(mutex_);
    whole = 0;
    if (!still_wanted()) return false;
    auto written = write_locked(views, whole, &on_sent);
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
  }

  bool broken() const { return broken_.load(std::memory_order_acquire); }
  // Ends the connection both ways: its reader sees the end, writes fail.
  void shut_down() const;

 private:
  static std::vector<std::string_view> views_of(std::span<const FrameBytes> frames);
  [[nodiscard]] IoResult<> write_locked(std::span<const std::string_view> frames,
                                        std::size_t& whole, const SentHook* on_sent = nullptr)
      MOX_REQUIRES(mutex_);

  platform::local_socket::Stream stream_;
  const std::chrono::milliseconds stall_limit_;
  // Held for each write, so that frames go out whole; guards no member.
  platform::Mutex mutex_;
  std::atomic<bool> broken_{false};
};

using ConnRef = std::shared_ptr<ConnWriter>;

// Writes, ignoring failures: the connection's own reader notices a dead peer.
void send_envelope(const ConnRef& conn, const frame::Envelope& envelope);
// "error" with ErrorEvent {message}.
void send_error(const ConnRef& conn, std::string message);

}  // namespace mox::broker
