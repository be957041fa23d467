#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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

// Counts the bodies started for one owner, so that the owner can wait until
// every one has ended. Copies count into the same group.
class ThreadGroup {
 public:
  struct Count;

  // Counted for as long as it lives.
  class Member {
   public:
    explicit Member(std::shared_ptr<Count> count);
    Member(Member&&) noexcept = default;
    Member& operator=(Member&&) = delete;
    ~Member() { leave(); }
    void leave();

   private:
    std::shared_ptr<Count> count_;
  };

  ThreadGroup();

  // Counts the calling thread until the member is dropped.
  [[nodiscard]] Member join() const;
  // `body`, counted from now until it has run and its captures are released
  // (or, never run, until it is dropped).
  std::move_only_function<void()> counted(std::move_only_function<void()> body) const;
  void spawn(std::string_view name, std::move_only_function<void()> body) const;
  // Returns once nothing is counted.
  void wait() const;

 private:
  std::shared_ptr<Count> count_;
};

// Threads made ready now and started when this is dropped. Declared before a
// lock guard, they start just after the unlock; declared before a request
// handler's reply is written, just after it. Either way no new thread
// preempts its starter while that holds the lock or owes the reply.
class ThreadStarts {
 public:
  ThreadStarts() = default;
  // Every body added is counted in `group`.
  explicit ThreadStarts(const ThreadGroup& group) : group_(group) {}
  ThreadStarts(const ThreadStarts&) = delete;
  ThreadStarts& operator=(const ThreadStarts&) = delete;
  ~ThreadStarts();

  void add(std::string_view name, std::move_only_function<void()> body);

 private:
  std::optional<ThreadGroup> group_;
  std::vector<std::pair<std::string, std::move_only_function<void()>>> starts_;
};

}  // namespace mox::platform
