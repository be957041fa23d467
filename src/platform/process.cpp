/*
 * Starts child processes with posix_spawn. spawn resolves the program, lets wire queue the file
 * actions for each standard stream, builds argv and envp, then wraps the new pid in a Child. The
 * queued actions run in the child, in the order they were added, before the program is executed. A
 * failure before posix_spawn starts nothing, and the destructors then close the pipe ends and free
 * the setup.
 */
#include "mox/platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "mox/platform/program_search.hpp"
#include "process_pipe.hpp"

namespace mox::platform::process {

using detail::kDefaultPath;
using detail::make_pipe;
using detail::Pipe;

namespace {

// posix_spawn attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  // A copy would make two destructors destroy the same spawn objects.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Wires one standard stream of the child; `ours` receives our end of a pipe.
// The child's end stays open in `child_end` until the spawn is done.
[[nodiscard]] IoResult<> wire(posix_spawn_file_actions_t& actions, int target, Stdio mode,
                              bool child_reads, UniqueFd& ours, UniqueFd& child_end) {
  switch (mode) {
    case Stdio::Inherit:
      return {};
    case Stdio::Null: {
      const int rc = ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                        child_reads ? O_RDONLY : O_WRONLY, 0);
      // The posix_spawn family returns the error number instead of setting errno, so `rc` is what
      // gets reported.
      if (rc != 0) return std::unexpected(IoError::from_errno(rc));
      return {};
    }
    case Stdio::Pipe: {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      // For stdin the child reads, so it gets the read end and we keep the write end; for stdout
      // and stderr it is the other way round.
      child_end = std::move(child_reads ? pipe->read : pipe->write);
      ours = std::move(child_reads ? pipe->write : pipe->read);
      // dup2 clears close-on-exec on the target only.
      const int rc = ::posix_spawn_file_actions_adddup2(&actions, child_end.get(), target);
      if (rc != 0) return std::unexpected(IoError::from_errno(rc));
      return {};
    }
  }
  return {};
}

// The first match wins when a name occurs twice. A variable set to an empty text is still found,
// unlike one that is missing.
std::optional<std::string> lookup(const env::Pairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs)
    if (key == name) return value;
  return std::nullopt;
}

}  // namespace

// The pointers lead into `texts`, which must outlive the result and stay unchanged while it is
// used. Two texts give three entries, the last a null that ends the list for exec.
std::vector<char*> exec_pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

IoResult<Spawned> spawn(const Command& command) {
  std::filesystem::path program(command.program);
  // A bare name is looked up in the PATH the child will get, not in ours. A name with a slash
  // skips the search; if relative, it is resolved after the child's change of folder, so against
  // `cwd` when that is set.
  if (command.program.find('/') == std::string::npos) {
    const auto path_list = lookup(command.env, "PATH");
    auto found = program_search::find_in_path(
        command.program, path_list ? std::string_view(*path_list) : kDefaultPath);
    if (!found) return std::unexpected(IoError::from_errno(ENOENT));
    program = std::move(*found);
  }

  SpawnSetup setup;
  // Ignored and blocked signals survive exec, so both are reset; otherwise the child would inherit
  // our ignored SIGPIPE or blocked stop signals. The new session also makes the child the leader
  // of its own process group, which lets kill_tree signal the group as a whole.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  Spawned spawned;
  // These must stay open until posix_spawn has run the dup2 actions. They close on return, so a
  // reader of the child's output can see its end once no process holds the write end.
  UniqueFd child_stdin;
  UniqueFd child_stdout;
  UniqueFd child_stderr;
  if (auto r = wire(setup.actions, STDIN_FILENO, command.stdin_mode, true, spawned.stdin_pipe,
                    child_stdin);
      !r)
    return std::unexpected(r.error());
  if (auto r = wire(setup.actions, STDOUT_FILENO, command.stdout_mode, false, spawned.stdout_pipe,
                    child_stdout);
      !r)
    return std::unexpected(r.error());
  if (auto r = wire(setup.actions, STDERR_FILENO, command.stderr_mode, false, spawned.stderr_pipe,
                    child_stderr);
      !r)
    return std::unexpected(r.error());
  if (command.cwd) {
    const int rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  // argv[0] is the name as the caller gave it, not the path found by the search.
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = env::to_strings(command.env);
  auto argv = exec_pointers(argv_texts);
  auto envp = exec_pointers(env_texts);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));

  auto child = Child::adopt(pid);
  if (!child) {
    // Without a pidfd we cannot hand the child out; end it here rather than leak it.
    ::kill(pid, SIGKILL);
    reap(pid);
    return std::unexpected(child.error());
  }
  spawned.child = std::move(*child);
  return spawned;
}

}  // namespace mox::platform::process
