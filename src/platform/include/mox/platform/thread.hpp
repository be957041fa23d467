#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mox::platform {

// Starts `body` on a detached thread named `name` (at most 15 bytes are
// kept). A thread that cannot be started is a broken invariant. A thread
// whose body has ended waits a while for another, under this name.
void spawn_detached(std::string_view name, std::move_only_function<void()> body);
inline constexpr std::string_view kIdleThreadName = "idle-thread";

// Threads made ready now and started when this is dropped. Declared before a
// lock guard, they start just after the unlock; declared before a request
// handler's reply is written, just after it. Either way no new thread
// preempts its starter while that holds the lock or owes the reply.
class ThreadStarts {
 public:
  ThreadStarts() = default;
  ThreadStarts(const ThreadStarts&) = delete;
  ThreadStarts& operator=(const ThreadStarts&) = delete;
  ~ThreadStarts();

  void add(std::string_view name, std::move_only_function<void()> body);

 private:
  std::vector<std::pair<std::string, std::move_only_function<void()>>> starts_;
};

}  // namespace mox::platform
