#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mox/live/psyche.hpp"
#include "mox/platform/child.hpp"
#include "mox/runtime/session_runner.hpp"
#include "mox/store/home.hpp"

// The steps of a revival: its prompt, and the start of a role as a Psyche.
namespace mox::live::psyche {

// A started Psyche with its process, for a caller that wants to keep it.
struct StartedPsyche {
  PsycheHandle handle;
  platform::Child child;
};

// "PSYCHE REVIVAL\n", "time: {time}\n", then "incoming event:\n{event}\n"
// with the event's trailing white space removed, or "incoming event: (none)\n"
// when there is no event or it is blank.
std::string revival_prompt(std::string_view time, std::optional<std::string_view> event);

// Makes the perch owlery/{name}/nested/{name}-psyche, starts `role` with the
// caller's variables and "id", "psyche_dir" and "psyche_prompt" set, and
// writes the Psyche's record whole (started = `time`, session_id = the
// caller's "session_id" or empty, state "psyche"), replacing any earlier one.
[[nodiscard]] PsycheResult<StartedPsyche> start_psyche(
    const runtime::runner::SessionRunner& runner, const store::Home& home, std::string_view role,
    std::string_view agent, const runtime::runner::TemplateVars& vars,
    std::optional<std::string_view> event, std::string_view time);

// start_psyche, the process let go.
[[nodiscard]] PsycheResult<PsycheHandle> run_psyche_hook(
    const runtime::runner::SessionRunner& runner, const store::Home& home, std::string_view role,
    std::string_view agent, const runtime::runner::TemplateVars& vars,
    std::optional<std::string_view> event, std::string_view time);

}  // namespace mox::live::psyche
