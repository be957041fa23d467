#include "terminal_child.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <span>

#include "mox/platform/child.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/process.hpp"
#include "mox/platform/raw_signal.hpp"
#include "mox/platform/sanitizer.hpp"

namespace mox::term::terminal_child {
namespace {

// The child runs on this much of the starting thread's own stack until exec:
// a stack mapped for it (as posix_spawn does) costs more than the rest of the
// start on a virtual machine, where every unmap interrupts the other cores.
constexpr std::size_t kChildStack = 64 * 1024;

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  const char* terminal;
  int error = 0;        // written by the child when a step fails; memory is shared
  int error_pipe = -1;  // a forked child writes the errno here instead
};

// Runs in the child, which shares our memory until exec: system calls only,
// no allocation and no locks.
int child_main(void* arg) {
  auto& plan = *static_cast<ChildPlan*>(arg);
  // Our handlers must not run here, and the program starts with every
  // signal at its default: the ones we ignore, and the C library's own.
  const platform::raw_signal::Action dfl{};
  for (int sig = 1; sig < NSIG; ++sig) platform::raw_signal::set_action(sig, dfl);
  sigset_t none;
  sigemptyset(&none);
  const auto fail = [&plan] {
    plan.error = errno;
    // Nothing more can be done in the child; unheard, the failure still shows as exit 127.
    if (plan.error_pipe >= 0) (void)!::write(plan.error_pipe, &plan.error, sizeof plan.error);
    ::_exit(127);
  };
  if (::setsid() < 0) fail();
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail();
  // The first terminal a session leader opens becomes its controlling terminal.
  const int fd = ::open(plan.terminal, O_RDWR);
  if (fd < 0) fail();
  if (fd != STDIN_FILENO) {
    if (::dup2(fd, STDIN_FILENO) < 0) fail();
    ::close(fd);
  }
  if (::dup2(STDIN_FILENO, STDOUT_FILENO) < 0 || ::dup2(STDIN_FILENO, STDERR_FILENO) < 0) fail();
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail();
  return 127;
}

// The same steps in a forked child, for ThreadSanitizer: it takes a clone
// that shares our memory for a fork and corrupts its own state in it. The
// child shares nothing, so a failed step's errno comes back through a pipe
// that exec closes.
Started start_forked(ChildPlan& plan) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Started{-1, errno};
  // As with clone: no signal runs our handlers in the child before it resets them.
  sigset_t all;
  sigset_t ours;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &ours);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    plan.error_pipe = pipe_fds[1];
    child_main(&plan);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &ours, nullptr);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return Started{-1, fork_error};
  }
  const platform::UniqueFd error_pipe(pipe_fds[0]);
  int error = 0;
  if (platform::fd_io::read_exact(error_pipe.get(), std::as_writable_bytes(std::span(&error, 1)))) {
    platform::reap(pid);
    return Started{-1, error};
  }
  return Started{pid, 0};
}

}  // namespace

Started start(Launch launch) {
  std::vector<char*> argv = platform::process::exec_pointers(launch.argv);
  std::vector<char*> envp = platform::process::exec_pointers(launch.envp);
  ChildPlan plan{launch.path.c_str(),
                 argv.data(),
                 envp.data(),
                 launch.cwd ? launch.cwd->c_str() : nullptr,
                 launch.terminal.c_str(),
                 0};
  if (platform::sanitizer::kThread) return start_forked(plan);
  alignas(16) std::array<unsigned char, kChildStack> stack;

  // No signal may reach the child before it has reset our handlers, which
  // would run on the memory it shares with us.
  sigset_t all;
  sigset_t ours;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &ours);
  // CLONE_VFORK: we resume once the child has called exec or ended.
  const pid_t pid =
      ::clone(child_main, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &ours, nullptr);

  if (pid < 0) return Started{-1, clone_error};
  if (plan.error != 0) {
    platform::reap(pid);
    return Started{-1, plan.error};
  }
  return Started{pid, 0};
}

}  // namespace mox::term::terminal_child
