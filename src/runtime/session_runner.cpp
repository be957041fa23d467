/*
 * Turns a named session role into a process, either started and left running or run under a time
 * limit. Both ways find the role, build its command from the template and only then start it, so a
 * bad template never starts a process. The first failure is returned at once. The methods are
 * const and share just the manifest and an optional adapter folder.
 */
#include "mox/runtime/session_runner.hpp"

#include <algorithm>

#include "bounded_command.hpp"
#include "mox/platform/env.hpp"

namespace mox::runtime::runner {
namespace {

namespace process = platform::process;

// Our environment less `remove`, then `guard` set to "1". Names compare
// exactly, as the system's own environment names do.
platform::env::Pairs role_environment(const std::vector<std::string>& remove,
                                      const std::optional<std::string>& guard) {
  platform::env::Pairs pairs = platform::env::snapshot();
  // Removal comes before the guard is set, so the guard is there even when `remove` lists the same
  // name.
  std::erase_if(pairs, [&](const auto& pair) {
    return std::ranges::find(remove, pair.first) != remove.end();
  });
  if (guard) pairs = platform::env::with_overrides(std::move(pairs), {{*guard, "1"}});
  return pairs;
}

}  // namespace

AdapterRuntime::AdapterRuntime(manifest::Manifest manifest) : manifest_(std::move(manifest)) {}

// The folder affects only where the program is looked for; it does not become the working
// directory.
AdapterRuntime AdapterRuntime::with_adapter_dir(manifest::Manifest manifest,
                                                std::filesystem::path adapter_dir) {
  AdapterRuntime runtime(std::move(manifest));
  runtime.adapter_dir_ = std::move(adapter_dir);
  return runtime;
}

// A name that no role has and a known role that the manifest leaves out give the same error.
RuntimeResult<manifest::SessionRole> AdapterRuntime::role(std::string_view name) const {
  for (const manifest::NamedRole& named : manifest_.session.roles())
    if (named.name == name) return named.role;
  return std::unexpected(RuntimeError{RuntimeError::NoRole{std::string(name)}});
}

// Fills the template word by word, so a value with spaces stays one argument. Any missing key, in
// the command or in the working directory, fails the whole build.
RuntimeResult<process::Command> AdapterRuntime::build_command(const manifest::SessionRole& role,
                                                              const TemplateVars& vars) const {
  auto words = expand_argv(role.command, vars);
  if (!words) return std::unexpected(std::move(words.error()));
  // Needed before `front()` and `begin() + 1` below, which are undefined on an empty list.
  if (words->empty()) return std::unexpected(RuntimeError{RuntimeError::EmptyCommand{}});

  process::Command command;
  // With an adapter folder, "tool" can become the full path of a file there; without one, the
  // first word is left for the system to find.
  command.program =
      adapter_dir_ ? resolve_program(words->front(), *adapter_dir_).string() : words->front();
  command.args.assign(words->begin() + 1, words->end());
  if (role.cwd) {
    // Filled as one text and not split, so a folder name with spaces needs no quotes.
    auto cwd = substitute_template(*role.cwd, vars);
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    command.cwd = std::move(*cwd);
  }
  command.env = role_environment(role.env_remove, role.recursion_guard_env);
  return command;
}

RuntimeResult<SpawnedRole> AdapterRuntime::spawn_role(std::string_view name,
                                                      const TemplateVars& vars) const {
  auto found = role(name);
  if (!found) return std::unexpected(std::move(found.error()));
  auto command = build_command(*found, vars);
  if (!command) return std::unexpected(std::move(command.error()));
  auto spawned = process::spawn(*command);
  if (!spawned)
    return std::unexpected(RuntimeError{RuntimeError::Spawn{std::move(spawned.error())}});
  // The pid is read before the child is moved out, since braces evaluate from left to right and
  // the moved-from child could no longer be asked.
  const auto pid = static_cast<std::uint32_t>(spawned->child.pid());
  return SpawnedRole{std::move(spawned->child), pid};
}

// Only the number outlives this call. The child handle ends here, so the caller cannot wait
// through it.
RuntimeResult<std::uint32_t> AdapterRuntime::spawn_detached(std::string_view name,
                                                            const TemplateVars& vars) const {
  auto spawned = spawn_role(name, vars);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return spawned->pid;
}

// No input and empty input are different: without text the child reads from /dev/null, with "" it
// gets a pipe that ends at once.
RuntimeResult<BoundedOutput> AdapterRuntime::run_bounded(
    std::string_view name, const TemplateVars& vars, std::chrono::nanoseconds limit,
    std::optional<std::string_view> stdin_text) const {
  auto found = role(name);
  if (!found) return std::unexpected(std::move(found.error()));
  auto command = build_command(*found, vars);
  if (!command) return std::unexpected(std::move(command.error()));
  // The time-out names the command as written, quotes and spacing kept.
  auto command_text = substitute_template(found->command, vars);
  if (!command_text) return std::unexpected(std::move(command_text.error()));
  return run_command_bounded(std::move(*command), stdin_text, limit, std::move(*command_text));
}

}  // namespace mox::runtime::runner
