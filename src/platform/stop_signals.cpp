#include "mox/platform/stop_signals.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "mox/platform/mutex.hpp"
#include "mox/platform/process.hpp"
#include "mox/platform/process_tree.hpp"
#include "mox/platform/thread.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::platform::stop_signals {

namespace fs = std::filesystem;

namespace {

sigset_t stop_set() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  return set;
}

struct Folders {
  Mutex mutex;
  std::multiset<fs::path> paths MOX_GUARDED_BY(mutex);
};

// Never destroyed: the stop may come while the process exits.
Folders& folders() {
  static auto* instance = new Folders;
  return *instance;
}

// A program that starts processes without end is not followed for ever.
constexpr int kStopRounds = 8;

// The processes this one started, and theirs, stopped where they are: none
// ends before this one does, so none of our threads sees one end. Gives them,
// to be killed once this one has gone.
std::vector<pid_t> stop_what_we_started() {
  std::set<pid_t> stopped;
  for (int round = 0; round < kStopRounds; ++round) {
    bool more = false;
    for (const pid_t pid : process::descendants(::getpid())) {
      const auto stat = process::proc_stat(pid);
      // One that ended goes to whoever reaps it, maybe with its pid.
      if (stopped.contains(pid) || !stat || stat->state == 'Z') continue;
      ::kill(pid, SIGSTOP);
      stopped.insert(pid);
      more = true;
    }
    if (!more) break;
  }
  return {stopped.begin(), stopped.end()};
}

// A process of its own that waits for the end of its input, which comes with
// ours, then kills the stopped processes and removes the folders: our own
// threads run until the end, and may make a folder again.
std::optional<process::Spawned> finisher_of(const std::vector<pid_t>& stopped,
                                            const std::multiset<fs::path>& folders) {
  std::string pids;
  for (const pid_t pid : stopped) pids += fmt::format("{} ", pid);
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c",
                  "cat > /dev/null; [ -z \"$STOPPED\" ] || kill -KILL $STOPPED 2> /dev/null; "
                  "exec rm -rf -- \"$@\"",
                  "mox-stop"};
  for (const auto& folder : folders) command.args.push_back(folder.string());
  command.env = {{"PATH", "/usr/bin:/bin"}, {"STOPPED", pids}};
  command.stdin_mode = process::Stdio::Pipe;
  auto spawned = process::spawn(command);
  if (!spawned) return std::nullopt;
  return std::move(*spawned);
}

// The signal's own end of the process: its default action, which the parent
// sees as the signal.
[[noreturn]] void end_as(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::raise(signal);
  // Taken here, on this thread, as soon as it is let through.
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::_Exit(128 + signal);
}

}  // namespace

void block() {
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait() {
  const sigset_t set = stop_set();
  int signal = 0;
  while (::sigwait(&set, &signal) != 0) {
  }
  return signal;
}

void end_at_stop() {
  spawn_detached("stop-signals", [] {
    const int signal = wait();
    Folders& all = folders();
    // Held to the end: from now on no temporary folder is made.
    LockGuard lock(all.mutex);
    const auto stopped = stop_what_we_started();
    const auto finisher = finisher_of(stopped, all.paths);
    // Gone at once in the usual case; the finisher takes what came back.
    for (const auto& folder : all.paths) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
    if (!finisher)
      for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
    end_as(signal);
  });
}

void remove_at_stop(const fs::path& folder) {
  Folders& all = folders();
  LockGuard lock(all.mutex);
  all.paths.insert(folder);
}

void forget_at_stop(const fs::path& folder) {
  Folders& all = folders();
  LockGuard lock(all.mutex);
  if (const auto it = all.paths.find(folder); it != all.paths.end()) all.paths.erase(it);
}

}  // namespace mox::platform::stop_signals
