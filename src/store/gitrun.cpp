#include "mox/store/gitrun.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include "mox/platform/debug_quote.hpp"
#include "mox/platform/duration.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/process.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::store::gitrun {
using platform::IoResult;
namespace {

using platform::IoError;
using platform::IoErrorKind;
using platform::UniqueFd;
namespace process = platform::process;

constexpr std::chrono::milliseconds kPollInterval{10};

// Pipe threads are never joined: the caller may stop waiting for them at a time-out.
template <class F>
void start_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    platform::fatal(fmt::format("cannot start a git pipe thread: {}", e.what()));
  }
}

std::future<std::string> start_reader(UniqueFd fd, bool as_text) {
  std::promise<std::string> promise;
  auto result = promise.get_future();
  start_detached([fd = std::move(fd), promise = std::move(promise), as_text]() mutable {
    // Everything until the end or the first read error.
    std::string data;
    // A read of our own child's pipe fails only by a fault of ours; the output ends there.
    (void)platform::fd_io::read_to_end(fd.get(), data);
    if (as_text && !platform::text::is_valid_utf8(data)) data.clear();
    promise.set_value(std::move(data));
  });
  return result;
}

// Writes all bytes and closes the pipe; a git that stops reading early only
// makes the write fail, which nobody needs to hear about.
void start_writer(UniqueFd fd, std::string bytes) {
  start_detached([fd = std::move(fd), bytes = std::move(bytes)] {
    (void)platform::fd_io::write_all(fd.get(), platform::fd_io::bytes_of(bytes));
  });
}

std::string join(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

}  // namespace

std::string GitOutput::stdout_text() const {
  return std::string(platform::text::trim(platform::text::from_utf8_lossy(stdout)));
}

platform::env::Pairs git_environment(platform::env::Pairs inherited) {
  std::erase_if(inherited, [](const auto& pair) {
    return std::ranges::find(kRepositoryVariables, std::string_view(pair.first)) !=
           std::end(kRepositoryVariables);
  });
  return platform::env::with_overrides(std::move(inherited),
                                       {{"GIT_AUTHOR_NAME", std::string(kIdentityName)},
                                        {"GIT_AUTHOR_EMAIL", std::string(kIdentityEmail)},
                                        {"GIT_COMMITTER_NAME", std::string(kIdentityName)},
                                        {"GIT_COMMITTER_EMAIL", std::string(kIdentityEmail)},
                                        {"GIT_TERMINAL_PROMPT", "0"},
                                        // No user or system configuration: no signing, hooks
                                        // path, filters or attributes file of theirs.
                                        {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                        {"GIT_CONFIG_SYSTEM", "/dev/null"},
                                        {"GIT_CONFIG_NOSYSTEM", "1"},
                                        {"GIT_ATTR_NOSYSTEM", "1"},
                                        // Where git looks for the attributes and ignore files
                                        // that no configuration names.
                                        {"XDG_CONFIG_HOME", "/dev/null"},
                                        // A new repository gets no hooks from any template.
                                        {"GIT_TEMPLATE_DIR", ""}});
}

IoResult<GitOutput> run_git(const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& cwd,
                            const std::optional<std::string>& stdin_bytes,
                            std::chrono::milliseconds timeout) {
  process::Command command;
  command.program = "git";
  command.args = args;
  command.cwd = cwd;
  command.env = git_environment(platform::env::snapshot());
  command.stdin_mode = stdin_bytes ? process::Stdio::Pipe : process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  auto spawned = process::spawn(command);
  if (!spawned) return std::unexpected(spawned.error());

  if (stdin_bytes) start_writer(std::move(spawned->stdin_pipe), *stdin_bytes);
  auto out = start_reader(std::move(spawned->stdout_pipe), false);
  auto err = start_reader(std::move(spawned->stderr_pipe), true);

  platform::Child& child = spawned->child;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto status = child.try_wait();
    if (!status) return std::unexpected(status.error());
    if (*status) return GitOutput{out.get(), err.get(), (*status)->code};
    if (std::chrono::steady_clock::now() - started >= timeout) {
      // Best effort: a git that ended meanwhile has nothing to kill; the time-out is the failure.
      (void)child.kill();
      (void)child.wait();
      return platform::io_fail(
          IoErrorKind::TimedOut,
          fmt::format("git {} timed out after {}", args.empty() ? "" : args.front(),
                      platform::format_duration(timeout)));
    }
    // Returns early when git ends, so a run costs no more than it must.
    if (auto waited = child.wait_for(kPollInterval); !waited)
      return std::unexpected(waited.error());
  }
}

IoResult<GitOutput> run_git_checked(const std::vector<std::string>& args,
                                    const std::optional<std::filesystem::path>& cwd,
                                    const std::optional<std::string>& stdin_bytes) {
  auto output = run_git(args, cwd, stdin_bytes, kCheckedTimeout);
  if (!output) return output;
  if (output->success()) return output;
  return platform::io_fail(
      IoErrorKind::Other,
      fmt::format("git {} failed (exit {}): {}", join(args),
                  platform::debug_exit_code(output->code), platform::text::trim(output->stderr)));
}

}  // namespace mox::store::gitrun
