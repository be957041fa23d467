#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "mox/platform/io_error.hpp"
#include "mox/platform/unique_fd.hpp"

namespace mox::platform {

// How a child ended: its exit status, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it

  // The exit code, or 128+N for a child killed by signal N.
  int code_or_signal() const { return code ? *code : 128 + signal.value_or(0); }
};

// A started child, held through a pidfd so that signals and waits never reach a
// process that reused its pid. Its owner reaps it; nobody else may. Dropping a
// child that has not been waited for leaves it running and hands it to a
// reaper thread, which reaps it when it ends.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  ~Child() { hand_to_reaper(); }
  // Takes a pid this process just started and has not reaped.
  [[nodiscard]] static IoResult<Child> adopt(pid_t pid);

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  bool valid() const { return pidfd_.valid(); }

  // Sends `sig`; a child that has already ended is not an error.
  [[nodiscard]] IoResult<> signal(int sig) const;
  [[nodiscard]] IoResult<> kill() const;

  // Waits for the end and reaps the child; the status is remembered, so later
  // calls return it again.
  [[nodiscard]] IoResult<ExitStatus> wait();
  // Reaps if the child has ended; none while it runs.
  [[nodiscard]] IoResult<std::optional<ExitStatus>> try_wait();
  // Waits at most `timeout`; none when it still runs.
  [[nodiscard]] IoResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

 private:
  void hand_to_reaper();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

// Waits for the end of a child known only by its pid (one never adopted) and reaps it.
void reap(pid_t pid);

}  // namespace mox::platform
