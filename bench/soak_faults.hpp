#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

// What a soak finds wrong, from any of its threads, and what it counts of
// the sessions it checked.
namespace mox::bench::soak {

class Faults {
 public:
  void add(std::string text) MOX_EXCLUDES(mutex_);
  std::size_t count() const MOX_EXCLUDES(mutex_);
  std::vector<std::string> all() const MOX_EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  std::vector<std::string> faults_ MOX_GUARDED_BY(mutex_);
};

struct Tally {
  std::size_t sessions = 0;
  // Sessions read by brains that read steadily and slowly, shared
  // connections and trickling controllers among them.
  std::size_t slow_sessions = 0;
  std::size_t subscribers = 0;
  std::uint64_t record_bytes = 0;
  std::size_t gaps = 0;
  std::size_t viewers_evicted = 0;
  // Controllers with no exit after a long pause: presumably evicted.
  std::size_t controllers_lost = 0;
  // Take-overs behind a controller held still, their start and the old
  // controller's stop checked.
  std::size_t takeovers_behind = 0;

  void add(const Tally& other);
};

std::string describe(const Tally& tally);

}  // namespace mox::bench::soak
