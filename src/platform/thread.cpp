#include "mox/platform/thread.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mox/platform/fatal.hpp"

namespace mox::platform {
namespace {

// How long a thread whose body has ended waits for the next one before it ends.
constexpr std::chrono::milliseconds kIdleLinger{1000};

struct Job {
  std::string name;
  std::move_only_function<void()> body;
};

// A waiting thread, woken through a condition variable of its own: a wake on
// one shared by many waiters can make the waker wait until an earlier woken
// thread has run, which on a virtual machine with idle cores takes milliseconds.
struct Waiter {
  std::condition_variable wake;
  std::optional<Job> job;
};

// Detached threads are reused: starting a body on a waiting thread costs one
// wake-up, while a new thread maps and guards a fresh stack, which on a
// virtual machine also interrupts every core that runs this process.
class ThreadReuse {
 public:
  void start(Job job) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiting_.empty()) {
        waiter = std::move(waiting_.back());
        waiting_.pop_back();
        waiter->job = std::move(job);
      }
    }
    if (waiter) {
      waiter->wake.notify_one();
      return;
    }
    const std::string name = job.name;
    try {
      std::thread([this, job = std::move(job)]() mutable { serve(std::move(job)); }).detach();
    } catch (const std::system_error& e) {
      fatal(fmt::format("failed to start thread {}: {}", name, e.what()));
    }
  }

 private:
  void serve(Job job) {
    const auto self = std::make_shared<Waiter>();
    for (;;) {
      run(std::move(job));
      std::unique_lock lock(mutex_);
      // The most recently idle thread is taken first, so the others can age out.
      waiting_.push_back(self);
      if (!self->wake.wait_for(lock, kIdleLinger, [&] { return self->job.has_value(); })) {
        std::erase(waiting_, self);
        return;
      }
      job = std::move(*self->job);
      self->job.reset();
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

  std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> waiting_;
};

// Never destroyed: detached threads may still use it while the process exits.
ThreadReuse& reuse() {
  static auto* instance = new ThreadReuse;
  return *instance;
}

}  // namespace

struct ThreadGroup::Count {
  std::mutex mutex;
  std::condition_variable none_left;
  std::size_t counted = 0;
};

ThreadGroup::Member::Member(std::shared_ptr<Count> count) : count_(std::move(count)) {
  std::lock_guard lock(count_->mutex);
  ++count_->counted;
}

void ThreadGroup::Member::leave() {
  if (!count_) return;
  {
    std::lock_guard lock(count_->mutex);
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

void ThreadGroup::wait() const {
  std::unique_lock lock(count_->mutex);
  count_->none_left.wait(lock, [&] { return count_->counted == 0; });
}

void spawn_detached(std::string_view name, std::move_only_function<void()> body) {
  reuse().start(Job{std::string(name), std::move(body)});
}

ThreadStarts::~ThreadStarts() {
  for (auto& [name, body] : starts_) spawn_detached(name, std::move(body));
}

void ThreadStarts::add(std::string_view name, std::move_only_function<void()> body) {
  starts_.emplace_back(std::string(name),
                       group_ ? group_->counted(std::move(body)) : std::move(body));
}

}  // namespace mox::platform
