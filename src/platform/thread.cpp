#include "mox/platform/thread.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mox/platform/fatal.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::platform {
namespace {

// How long a thread whose body has ended waits for the next one before it ends.
constexpr std::chrono::milliseconds kIdleLinger{1000};

// Guards the threads that wait for a body and every slot's job. Never
// destroyed: detached threads may still take it while the process exits.
Mutex& reuse_mutex() {
  static auto* const mutex = new Mutex;
  return *mutex;
}

}  // namespace

// A thread's place to wait, woken through a condition variable of its own: a
// wake on one shared by many waiters can make the waker wait until an earlier
// woken thread has run, which on a virtual machine with idle cores takes
// milliseconds.
struct ReservedThread::Slot {
  struct Job {
    std::string name;
    std::move_only_function<void()> body;
  };

  CondVar wake;
  std::optional<Job> job MOX_GUARDED_BY(reuse_mutex());
  // Kept for a body to come: the thread does not end meanwhile.
  bool reserved MOX_GUARDED_BY(reuse_mutex()) = true;
};

namespace {

using Slot = ReservedThread::Slot;
using Job = Slot::Job;

// Detached threads are reused: starting a body on a waiting thread costs one
// wake-up, while a new thread maps and guards a fresh stack, which on a
// virtual machine also interrupts every core that runs this process.
class ThreadReuse {
 public:
  [[nodiscard]] IoResult<std::shared_ptr<Slot>> reserve() {
    {
      LockGuard lock(reuse_mutex());
      if (!waiting_.empty()) {
        auto slot = std::move(waiting_.back());
        waiting_.pop_back();
        slot->reserved = true;
        return slot;
      }
    }
    auto slot = std::make_shared<Slot>();
    try {
      std::thread([this, slot] { serve(slot); }).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(IoError::from_errno(e.code().value(), "cannot start a thread"));
    }
    return slot;
  }

  void start(const std::shared_ptr<Slot>& slot, Job job) {
    {
      LockGuard lock(reuse_mutex());
      slot->job = std::move(job);
      slot->reserved = false;
    }
    slot->wake.notify_one();
  }

  void release(const std::shared_ptr<Slot>& slot) {
    LockGuard lock(reuse_mutex());
    slot->reserved = false;
    waiting_.push_back(slot);
  }

 private:
  void serve(const std::shared_ptr<Slot>& self) {
    const auto has_job = [&]() MOX_REQUIRES(reuse_mutex()) { return self->job.has_value(); };
    UniqueLock lock(reuse_mutex());
    for (;;) {
      if (!self->wake.wait_for(reuse_mutex(), kIdleLinger, has_job)) {
        if (self->reserved) continue;
        std::erase(waiting_, self);
        return;
      }
      Job job = std::move(*self->job);
      self->job.reset();
      lock.unlock();
      run(std::move(job));
      lock.lock();
      // The most recently idle thread is taken first, so the others can age out.
      waiting_.push_back(self);
    }
  }

  // The body's captures are released here, before the thread waits, as they
  // would be when a thread of its own ended.
  static void run(Job job) {
    // Linux keeps 15 bytes of a thread name; longer names are refused outright.
    ::prctl(PR_SET_NAME, job.name.substr(0, 15).c_str());
    job.body();
    job.body = nullptr;
    ::prctl(PR_SET_NAME, std::string(kIdleThreadName).c_str());
  }

  std::vector<std::shared_ptr<Slot>> waiting_ MOX_GUARDED_BY(reuse_mutex());
};

// Never destroyed: detached threads may still use it while the process exits.
ThreadReuse& reuse() {
  static auto* instance = new ThreadReuse;
  return *instance;
}

}  // namespace

struct ThreadGroup::Count {
  Mutex mutex;
  CondVar none_left;
  std::size_t counted MOX_GUARDED_BY(mutex) = 0;
};

ThreadGroup::Member::Member(std::shared_ptr<Count> count) : count_(std::move(count)) {
  LockGuard lock(count_->mutex);
  ++count_->counted;
}

void ThreadGroup::Member::leave() {
  if (!count_) return;
  {
    LockGuard lock(count_->mutex);
    if (--count_->counted == 0) count_->none_left.notify_all();
  }
  count_.reset();
}

ThreadGroup::ThreadGroup() : count_(std::make_shared<Count>()) {}

ThreadGroup::Member ThreadGroup::join() const { return Member(count_); }

std::move_only_function<void()> ThreadGroup::counted(std::move_only_function<void()> body) const {
  return [member = Member(count_), body = std::move(body)]() mutable {
    body();
    body = nullptr;
    member.leave();
  };
}

void ThreadGroup::spawn(std::string_view name, std::move_only_function<void()> body) const {
  spawn_detached(name, counted(std::move(body)));
}

IoResult<> ThreadGroup::try_spawn(std::string_view name,
                                  std::move_only_function<void()> body) const {
  return try_spawn_detached(name, counted(std::move(body)));
}

void ThreadGroup::wait() const {
  LockGuard lock(count_->mutex);
  count_->none_left.wait(count_->mutex,
                         [&]() MOX_REQUIRES(count_->mutex) { return count_->counted == 0; });
}

bool ThreadGroup::wait_for(std::chrono::milliseconds limit) const {
  LockGuard lock(count_->mutex);
  return count_->none_left.wait_for(
      count_->mutex, limit, [&]() MOX_REQUIRES(count_->mutex) { return count_->counted == 0; });
}

ReservedThread::~ReservedThread() {
  if (slot_) reuse().release(slot_);
}

void ReservedThread::start(std::string_view name, std::move_only_function<void()> body) && {
  reuse().start(slot_, Slot::Job{std::string(name), std::move(body)});
  slot_.reset();
}

IoResult<ReservedThread> reserve_thread() {
  auto slot = reuse().reserve();
  if (!slot) return std::unexpected(std::move(slot.error()));
  return ReservedThread(std::move(*slot));
}

void spawn_detached(std::string_view name, std::move_only_function<void()> body) {
  auto thread = reserve_thread();
  if (!thread) fatal(fmt::format("failed to start thread {}: {}", name, thread.error().message));
  std::move(*thread).start(name, std::move(body));
}

IoResult<> try_spawn_detached(std::string_view name, std::move_only_function<void()> body) {
  auto thread = reserve_thread();
  if (!thread) return std::unexpected(std::move(thread.error()));
  std::move(*thread).start(name, std::move(body));
  return {};
}

ThreadStarts::~ThreadStarts() {
  for (auto& start : starts_) std::move(start.thread).start(start.name, std::move(start.body));
}

IoResult<> ThreadStarts::reserve(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto thread = reserve_thread();
    if (!thread) return std::unexpected(std::move(thread.error()));
    kept_.push_back(std::move(*thread));
  }
  return {};
}

void ThreadStarts::add(std::string_view name, std::move_only_function<void()> body) {
  if (kept_.empty()) {
    auto thread = reserve_thread();
    if (!thread) fatal(fmt::format("failed to start thread {}: {}", name, thread.error().message));
    kept_.push_back(std::move(*thread));
  }
  starts_.push_back(Start{std::move(kept_.back()), std::string(name),
                          group_ ? group_->counted(std::move(body)) : std::move(body)});
  kept_.pop_back();
}

}  // namespace mox::platform
