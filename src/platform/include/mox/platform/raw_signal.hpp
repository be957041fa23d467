#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

// Signal actions set through the system call itself. Unlike sigaction(), it
// also reaches the signals the C library keeps for its own threads, which can
// arrive ignored from whoever started us; and it touches no library state,
// so a child that still shares our memory may call it.
namespace mox::platform::raw_signal {

// The kernel's own layout of a signal action (x86-64 and arm64 alike).
struct Action {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  std::uint64_t mask = 0;
};

// 0, or -1 with errno set.
inline int set_action(int sig, const Action& action, Action* old = nullptr) {
  return static_cast<int>(::syscall(SYS_rt_sigaction, sig, &action, old, sizeof(action.mask)));
}

}  // namespace mox::platform::raw_signal
