#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mox/platform/child.hpp"
#include "mox/platform/process.hpp"
#include "mox/runtime/bounded_run.hpp"
#include "mox/runtime/command_template.hpp"
#include "mox/runtime/manifest.hpp"
#include "mox/runtime/runtime_error.hpp"

// Starting a manifest's session roles as processes: detached, handed to the
// caller, or as a bounded run.
namespace mox::runtime::runner {

// A role started for the caller. Dropping the child leaves the process running.
struct SpawnedRole {
  platform::Child child;
  std::uint32_t pid = 0;
};

// How the rest of the system starts roles ("self", "resume", "psyche_init",
// "psyche_resume", "echo_commune", "signoff", "notif"). Every child runs in a
// session of its own with no terminal.
class SessionRunner {
 public:
  virtual ~SessionRunner() = default;

  // Starts the role with every standard stream on the null device and lets it
  // run on its own; nobody waits for it or ends it.
  [[nodiscard]] virtual RuntimeResult<std::uint32_t> spawn_detached(
      std::string_view role, const TemplateVars& vars) const = 0;
  // The same, the child handed to the caller.
  [[nodiscard]] virtual RuntimeResult<SpawnedRole> spawn_role(std::string_view role,
                                                              const TemplateVars& vars) const = 0;
  // Runs the role with its input fed `stdin_text` (or on the null device
  // without one) and its output captured, for at most `limit`. A time-out
  // names the role's command substituted as written.
  [[nodiscard]] virtual RuntimeResult<BoundedOutput> run_bounded(
      std::string_view role, const TemplateVars& vars, std::chrono::nanoseconds limit,
      std::optional<std::string_view> stdin_text) const = 0;
  [[nodiscard]] virtual RuntimeResult<BoundedOutput> run_bounded_no_stdin(
      std::string_view role, const TemplateVars& vars, std::chrono::nanoseconds limit) const {
    return run_bounded(role, vars, limit, std::nullopt);
  }
};

// A manifest, and the folder its programs are looked up in first. Immutable;
// its operations may run from several threads at once.
class AdapterRuntime final : public SessionRunner {
 public:
  explicit AdapterRuntime(manifest::Manifest manifest);
  static AdapterRuntime with_adapter_dir(manifest::Manifest manifest,
                                         std::filesystem::path adapter_dir);

  const manifest::Manifest& manifest() const { return manifest_; }
  const std::optional<std::filesystem::path>& adapter_dir() const { return adapter_dir_; }

  // The present role of that exact name; NoRole otherwise.
  [[nodiscard]] RuntimeResult<manifest::SessionRole> role(std::string_view name) const;

  // The role's process, not started: its program and words, its working
  // folder, and our environment less `env_remove`, with `recursion_guard_env`
  // set to "1". Every standard stream is on the null device.
  [[nodiscard]] RuntimeResult<platform::process::Command> build_command(
      const manifest::SessionRole& role, const TemplateVars& vars) const;

  [[nodiscard]] RuntimeResult<std::uint32_t> spawn_detached(
      std::string_view role, const TemplateVars& vars) const override;
  [[nodiscard]] RuntimeResult<SpawnedRole> spawn_role(std::string_view role,
                                                      const TemplateVars& vars) const override;
  [[nodiscard]] RuntimeResult<BoundedOutput> run_bounded(
      std::string_view role, const TemplateVars& vars, std::chrono::nanoseconds limit,
      std::optional<std::string_view> stdin_text) const override;

 private:
  manifest::Manifest manifest_;
  std::optional<std::filesystem::path> adapter_dir_;
};

}  // namespace mox::runtime::runner
