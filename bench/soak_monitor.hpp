#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/testkit/frame_client.hpp"
#include "mox/wire/msg.hpp"
#include "soak_faults.hpp"
#include "soak_plan.hpp"

// The soak's watch on the broker's table of sessions, for the whole run.
namespace mox::bench::soak {

// Asks "sessions" every 250 ms on a connection of its own for the whole run.
// An answer slower than 2 s is a fault (slow is not wrong, but no answer is);
// what the answers list tells the drivers when a child has gone and where a
// brain would resume.
class Monitor {
 public:
  Monitor(const std::string& pipe, Faults& faults, const std::atomic<int>& round);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor();

  // Answers from now on say whether the session is listed.
  void watch(std::uint64_t session) MOX_EXCLUDES(mutex_);
  // A poll sent at or after `since` has been answered.
  bool answered_since(Clock::time_point since) const MOX_EXCLUDES(mutex_);
  bool listed_since(std::uint64_t session, Clock::time_point since) const MOX_EXCLUDES(mutex_);
  // The child has gone: a poll sent after the watch began did not list it.
  bool gone(std::uint64_t session) const MOX_EXCLUDES(mutex_);
  std::optional<std::uint64_t> resume_seq(std::uint64_t session) const MOX_EXCLUDES(mutex_);
  // The latest answer, to a poll sent at or after `since`, lists none of them.
  bool none_listed_since(const std::vector<std::uint64_t>& sessions, Clock::time_point since) const
      MOX_EXCLUDES(mutex_);

 private:
  struct Seen {
    Clock::time_point watched_since;
    std::optional<Clock::time_point> last_listed;
    bool gone = false;
    std::optional<std::uint64_t> resume_seq;
  };

  void fault(std::string what);
  void poll();
  void take(Clock::time_point sent, const wire::msg::SessionsReply& answer) MOX_EXCLUDES(mutex_);

  wire::client::FrameClient client_;
  Faults& faults_;
  const std::atomic<int>& round_;
  std::atomic<bool> stop_{false};
  mutable platform::Mutex mutex_;
  std::map<std::uint64_t, Seen> seen_ MOX_GUARDED_BY(mutex_);
  std::set<std::uint64_t> listed_ MOX_GUARDED_BY(mutex_);
  std::optional<Clock::time_point> last_answered_ MOX_GUARDED_BY(mutex_);
  // Last: it starts polling at once.
  std::thread thread_;
};

}  // namespace mox::bench::soak
