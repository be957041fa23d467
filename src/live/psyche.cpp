/*
 * Starts an agent's psyche as a process and records it in a perch nested under the agent's.
 * start_psyche makes the folder, fills the role's variables, spawns the process and then writes
 * the record, which holds the pid and so has to come after the spawn. run_psyche_hook keeps the
 * handle and lets the child object go, and psyche_init does the same for one fixed role.
 */
#include "mox/live/psyche.hpp"

#include <fmt/format.h>

#include "mox/platform/folders.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/proto/endpoint.hpp"
#include "mox/store/info.hpp"
#include "psyche_steps.hpp"

namespace mox::live::psyche {

namespace fs = std::filesystem;
using runtime::runner::SessionRunner;
using runtime::runner::TemplateVars;

namespace {

std::string text_of(const PsycheError::Spawn& e) {
  return "psyche spawn failed: " + e.error.to_string();
}
std::string text_of(const PsycheError::PerchBind& e) {
  return "binding the psyche perch failed: " + e.error.to_string();
}

}  // namespace

// Each alternative of `kind` needs its own text_of overload above; a new one without it does not
// compile.
std::string PsycheError::to_string() const {
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

PsycheResult<StartedPsyche> start_psyche(const SessionRunner& runner, const store::Home& home,
                                         std::string_view role, std::string_view agent,
                                         const TemplateVars& vars,
                                         std::optional<std::string_view> event,
                                         std::string_view time) {
  // For the agent "scout" the id is "scout-psyche", used both for the perch and as the role's
  // "id".
  const std::string id = fmt::format("{}-psyche", agent);
  const fs::path perch = home.perch_dir(id, agent);
  // Made before the spawn, so that no process is started when there is no folder for its record.
  if (auto made = platform::folders::create_private(perch); !made)
    return std::unexpected(PsycheError{PsycheError::PerchBind{std::move(made.error())}});

  TemplateVars role_vars = vars;
  // These three replace variables of the same name from the caller. They go into a copy, so the
  // caller's map stays as it was.
  role_vars.insert_or_assign("id", id);
  role_vars.insert_or_assign("psyche_dir", platform::text::from_utf8_lossy(perch.native()));
  role_vars.insert_or_assign("psyche_prompt", revival_prompt(time, event));
  auto started = runner.spawn_role(role, role_vars);
  if (!started) return std::unexpected(PsycheError{PsycheError::Spawn{std::move(started.error())}});

  const auto session = vars.find("session_id");
  // The process is already running at this point. PerchBind covers both the folder made before the
  // spawn and the record written after it, so that error alone does not tell whether a process was
  // started.
  const auto record = store::info::InfoJson::create(
      id, std::string(time), started->pid, session == vars.end() ? std::string() : session->second,
      proto::endpoint::EndpointKind(proto::endpoint::EndpointKind::Tag::Psyche).render());
  // Written whole, without the record's lock: a revival replaces whatever
  // the perch held, and the caller marks it online afterwards.
  if (auto written = store::info::write_info(perch, record); !written)
    return std::unexpected(PsycheError{PsycheError::PerchBind{std::move(written.error())}});
  return StartedPsyche{PsycheHandle{id, perch, started->pid}, std::move(started->child)};
}

PsycheResult<PsycheHandle> run_psyche_hook(const SessionRunner& runner, const store::Home& home,
                                           std::string_view role, std::string_view agent,
                                           const TemplateVars& vars,
                                           std::optional<std::string_view> event,
                                           std::string_view time) {
  auto started = start_psyche(runner, home, role, agent, vars, event, time);
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(started->handle);  // the child goes, the process runs on
}

PsycheResult<PsycheHandle> psyche_init(const SessionRunner& runner, const store::Home& home,
                                       std::string_view agent, const TemplateVars& vars,
                                       std::optional<std::string_view> event,
                                       std::string_view time) {
  return run_psyche_hook(runner, home, kInitRole, agent, vars, event, time);
}

}  // namespace mox::live::psyche
