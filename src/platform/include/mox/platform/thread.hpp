#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox/platform/io_error.hpp"

namespace mox::platform {

// Starts `body` on a detached thread named `name` (at most 15 bytes are
// kept). A thread that cannot be started is a broken invariant. A thread
// whose body has ended waits a while for another, under this name.
void spawn_detached(std::string_view name, std::move_only_function<void()> body);
inline constexpr std::string_view kIdleThreadName = "idle-thread";

// A detached thread kept for one body, so that starting the body later cannot
// fail. Dropped unused, the thread waits for other bodies like any idle one.
class ReservedThread {
 public:
  struct Slot;

  explicit ReservedThread(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ReservedThread(ReservedThread&&) noexcept = default;
  ReservedThread& operator=(ReservedThread&&) noexcept = default;
  ~ReservedThread();

  // Runs `body` on the thread, at once.
  void start(std::string_view name, std::move_only_function<void()> body) &&;

 private:
  std::shared_ptr<Slot> slot_;
};

// An idle thread, or a new one; an error when the system gives no more threads.
[[nodiscard]] IoResult<ReservedThread> reserve_thread();
// `body` on a detached thread; when none can be had, `body` is dropped unrun
// (its captures released) and the error returned.
[[nodiscard]] IoResult<> try_spawn_detached(std::string_view name,
                                            std::move_only_function<void()> body);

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
  // The same, failing (with `body` dropped unrun) when no thread can be had.
  [[nodiscard]] IoResult<> try_spawn(std::string_view name,
                                     std::move_only_function<void()> body) const;
  // Returns once nothing is counted.
  void wait() const;
  // The same within `limit`: false when something was still counted then.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds limit) const;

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

  // Keeps `count` more threads for the bodies added next, so that a caller
  // that must not fail halfway learns up front that threads are short.
  [[nodiscard]] IoResult<> reserve(std::size_t count);
  // Takes a kept thread, or one now; that none can be had is then a broken
  // invariant.
  void add(std::string_view name, std::move_only_function<void()> body);

 private:
  struct Start {
    ReservedThread thread;
    std::string name;
    std::move_only_function<void()> body;
  };

  std::optional<ThreadGroup> group_;
  std::vector<ReservedThread> kept_;
  std::vector<Start> starts_;
};

}  // namespace mox::platform
