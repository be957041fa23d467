#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mox/platform/io_error.hpp"
#include "mox/runtime/session_runner.hpp"
#include "mox/store/home.hpp"

// The revival of an agent's Psyche: its own perch nested under the agent's,
// the prompt that tells it when it started and what woke it, the start of
// its role, and its status record. The process is not waited for, and not
// marked online: that is the caller's.
namespace mox::live::psyche {

inline constexpr std::string_view kInitRole = "psyche_init";

// A started Psyche; the process itself is nobody's to wait for.
struct PsycheHandle {
  std::string id;  // "{name}-psyche"
  std::filesystem::path perch;
  std::uint32_t pid = 0;
};

struct PsycheError {
  // The role could not be started.
  struct Spawn {
    runtime::runner::RuntimeError error;
  };
  // The perch folder or its record could not be written.
  struct PerchBind {
    platform::IoError error;
  };
  using Kind = std::variant<Spawn, PerchBind>;
  Kind kind;

  // "psyche spawn failed: {}", "binding the psyche perch failed: {}".
  std::string to_string() const;
};

template <class T>
using PsycheResult = std::expected<T, PsycheError>;

// Makes the perch owlery/{name}/nested/{name}-psyche, starts the
// "psyche_init" role with the caller's variables and "id", "psyche_dir" and
// "psyche_prompt" set, writes the Psyche's record whole (started = `time`,
// session_id = the caller's "session_id" or empty, state "psyche"), replacing
// any earlier one, and lets the process go.
[[nodiscard]] PsycheResult<PsycheHandle> psyche_init(const runtime::runner::SessionRunner& runner,
                                                     const store::Home& home,
                                                     std::string_view agent,
                                                     const runtime::runner::TemplateVars& vars,
                                                     std::optional<std::string_view> event,
                                                     std::string_view time);

}  // namespace mox::live::psyche
