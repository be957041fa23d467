#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mox/platform/base64.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/testkit/wait.hpp"
#include "mox/wire/msg.hpp"
#include "mox/wire/net_host.hpp"

namespace mox::net::testing {

// A broker connection that keeps every frame written to it, or refuses them all.
class RecordingSink : public wire::net::FrameSink {
 public:
  explicit RecordingSink(bool broken = false) : broken_(broken) {}

  [[nodiscard]] platform::IoResult<> write_envelope(
      const wire::frame::Envelope& envelope) override {
    platform::LockGuard lock(mutex_);
    opened_.wait(mutex_, [this]() MOX_REQUIRES(mutex_) { return !held_; });
    if (broken_) return platform::io_fail(platform::IoErrorKind::Other, "broken pipe");
    frames_.push_back(envelope);
    return {};
  }

  // While held, a write waits, as on a connection whose reader stopped.
  void hold(bool held) {
    {
      platform::LockGuard lock(mutex_);
      held_ = held;
    }
    opened_.notify_all();
  }

  std::vector<wire::frame::Envelope> frames() const {
    platform::LockGuard lock(mutex_);
    return frames_;
  }
  std::size_t count() const {
    platform::LockGuard lock(mutex_);
    return frames_.size();
  }
  // Until `n` frames came; false when they did not within the test kit's patience.
  bool has(std::size_t n) const {
    return testkit::eventually([&] { return count() >= n; });
  }

 private:
  const bool broken_;
  mutable platform::Mutex mutex_;
  platform::CondVar opened_;
  bool held_ MOX_GUARDED_BY(mutex_) = false;
  std::vector<wire::frame::Envelope> frames_ MOX_GUARDED_BY(mutex_);
};

// "data seq" or "eof next_seq" of a stream frame, "connected 3" of a presence frame.
inline std::string describe(const wire::frame::Envelope& envelope) {
  const auto& p = envelope.payload;
  if (envelope.kind == "net-stream-data")
    return "data " + std::to_string(p["seq"].get<std::uint64_t>());
  if (envelope.kind == "net-stream-eof")
    return "eof " + std::to_string(p["next_seq"].get<std::uint64_t>());
  if (envelope.kind == "net-presence-event")
    return p["kind"].get<std::string>() + " " + std::to_string(p["seq"].get<std::uint64_t>());
  return envelope.kind;
}

inline std::vector<std::string> describe(const std::vector<wire::frame::Envelope>& frames) {
  std::vector<std::string> out;
  for (const auto& frame : frames) out.push_back(describe(frame));
  return out;
}

inline std::vector<std::uint8_t> data_of(const wire::frame::Envelope& envelope) {
  return platform::base64::decode(envelope.payload["data_b64"].get<std::string>()).value();
}

}  // namespace mox::net::testing
