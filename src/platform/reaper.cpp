#include "reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::platform::reaper {
namespace {

struct Handed {
  Mutex mutex;
  std::vector<UniqueFd> pidfds MOX_GUARDED_BY(mutex);  // taken, not yet watched
  bool watching MOX_GUARDED_BY(mutex) = false;  // a watcher thread runs and will look at `pidfds`
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// Never destroyed: the watcher may still run while the process exits.
Handed& handed() {
  static Handed* const state = [] {
    auto* created = new Handed;
    if (!created->wake.valid()) fatal("cannot make the reaper's eventfd");
    return created;
  }();
  return *state;
}

// True once the child is reaped, or is no longer ours to reap.
bool reaped(int pidfd) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                 WEXITED | WNOHANG) == 0)
      return info.si_pid != 0;
    if (errno != EINTR) return true;
  }
}

void watch() {
  Handed& state = handed();
  std::vector<UniqueFd> watched;
  std::vector<pollfd> entries;
  for (;;) {
    {
      LockGuard lock(state.mutex);
      for (auto& pidfd : state.pidfds) watched.push_back(std::move(pidfd));
      state.pidfds.clear();
      if (watched.empty()) {
        state.watching = false;
        return;
      }
    }
    entries.assign(1, pollfd{state.wake.get(), POLLIN, 0});
    for (const auto& pidfd : watched) entries.push_back(pollfd{pidfd.get(), POLLIN, 0});
    if (auto ready = fd_io::wait_any(entries, std::nullopt); !ready)
      fatal("the reaper cannot wait for its children: " + ready.error().message);
    if (entries[0].revents != 0) {
      std::uint64_t count = 0;
      // Only resets the wake-up; the pidfds below are looked at either way.
      (void)::read(state.wake.get(), &count, sizeof count);
    }
    // Entry i + 1 watches watched[i]; the ended ones go, from the back so indexes hold.
    for (std::size_t i = watched.size(); i-- > 0;)
      if (entries[i + 1].revents != 0 && reaped(watched[i].get()))
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace

void take(UniqueFd pidfd) {
  if (!pidfd.valid() || reaped(pidfd.get())) return;
  Handed& state = handed();
  LockGuard lock(state.mutex);
  state.pidfds.push_back(std::move(pidfd));
  if (state.watching) {
    const std::uint64_t one = 1;
    // Fails only on a counter already full, whose wake-up is still pending.
    (void)::write(state.wake.get(), &one, sizeof one);
    return;
  }
  state.watching = true;
  spawn_detached("mox-reaper", watch);
}

}  // namespace mox::platform::reaper
