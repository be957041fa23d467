#include "mox/platform/orphan_start.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/program_search.hpp"
#include "mox/platform/unique_fd.hpp"
#include "process_pipe.hpp"

namespace mox::platform::process {

using detail::kDefaultPath;
using detail::make_pipe;
using detail::Pipe;

namespace {

// Everything the child needs, made before the fork: after it, only
// async-signal-safe calls may run.
struct Prepared {
  std::string program;
  std::vector<std::string> argv_texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

[[nodiscard]] IoResult<std::string> resolve(const Command& command) {
  if (command.program.find('/') != std::string::npos) return command.program;
  std::string_view path_list = kDefaultPath;
  for (const auto& [name, value] : command.env)
    if (name == "PATH") path_list = value;
  auto found = program_search::find_in_path(command.program, path_list);
  if (!found) return std::unexpected(IoError::from_errno(ENOENT));
  return found->string();
}

void report(int fd, std::int32_t value) {
  // Nothing more can be done in the child when the pipe is gone.
  (void)!::write(fd, &value, sizeof value);
}

[[noreturn]] void give_up(int report_fd) {
  report(report_fd, -errno);
  ::_exit(127);
}

// The started process: placed, made the given user, with clean signals and
// null streams; on any failure its errno goes to the pipe, negated.
[[noreturn]] void become(const Prepared& prepared, const Command& command,
                         OrphanPlacement placement, const std::optional<Identity>& as,
                         int report_fd) {
  const auto fail = [report_fd] { give_up(report_fd); };
  if ((placement == OrphanPlacement::OwnSession ? ::setsid() : ::setpgid(0, 0)) < 0) fail();
  if (as) {
    if (::setgroups(as->groups.size(), as->groups.data()) != 0 || ::setgid(as->gid) != 0 ||
        ::setuid(as->uid) != 0)
      fail();
    if (::getuid() != as->uid || ::geteuid() != as->uid || ::getgid() != as->gid ||
        ::getegid() != as->gid) {
      errno = EPERM;
      fail();
    }
  }
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail();
  for (int target = 0; target <= 2; ++target)
    if (::dup2(null, target) < 0) fail();
  if (null > 2) ::close(null);
  if (command.cwd && ::chdir(command.cwd->c_str()) != 0) fail();
  ::execve(prepared.program.c_str(), prepared.argv.data(), prepared.envp.data());
  give_up(report_fd);
}

[[nodiscard]] IoResult<std::vector<std::int32_t>> reports_in(int fd) {
  std::string bytes;
  if (auto read = fd_io::read_to_end(fd, bytes); !read)
    return std::unexpected(std::move(read.error()));
  std::vector<std::int32_t> values(bytes.size() / sizeof(std::int32_t));
  // No report at all is the usual case: memcpy may not be given the empty vector's null data.
  if (!values.empty())
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(std::int32_t));
  return values;
}

}  // namespace

IoResult<pid_t> start_orphan(const Command& command, OrphanPlacement placement,
                             const std::optional<Identity>& as) {
  auto program = resolve(command);
  if (!program) return std::unexpected(std::move(program.error()));
  Prepared prepared;
  prepared.program = std::move(*program);
  prepared.argv_texts.push_back(command.program);
  prepared.argv_texts.insert(prepared.argv_texts.end(), command.args.begin(), command.args.end());
  prepared.env_texts = env::to_strings(command.env);
  prepared.argv = exec_pointers(prepared.argv_texts);
  prepared.envp = exec_pointers(prepared.env_texts);

  // The middle process reports the started one's pid (or its failed fork,
  // negated) on one pipe, the started one its failure on the other; both read
  // as ended once the started process has reached its program or given up.
  auto pid_pipe = make_pipe();
  if (!pid_pipe) return std::unexpected(std::move(pid_pipe.error()));
  auto failure_pipe = make_pipe();
  if (!failure_pipe) return std::unexpected(std::move(failure_pipe.error()));

  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(IoError::last_os_error());
  if (middle == 0) {
    const pid_t started = ::fork();
    if (started == 0) become(prepared, command, placement, as, failure_pipe->write.get());
    report(pid_pipe->write.get(), started > 0 ? started : -errno);
    ::_exit(0);
  }
  pid_pipe->write.reset();
  failure_pipe->write.reset();
  // The middle process is ours to reap, by its pid; the started one never was ours.
  reap(middle);
  auto pids = reports_in(pid_pipe->read.get());
  if (!pids) return std::unexpected(std::move(pids.error()));
  if (pids->empty()) return std::unexpected(IoError::from_errno(ECHILD, "detached start"));
  if (pids->front() < 0) return std::unexpected(IoError::from_errno(-pids->front(), "fork"));
  auto failures = reports_in(failure_pipe->read.get());
  if (!failures) return std::unexpected(std::move(failures.error()));
  if (!failures->empty()) return std::unexpected(IoError::from_errno(-failures->front()));
  return static_cast<pid_t>(pids->front());
}

}  // namespace mox::platform::process
