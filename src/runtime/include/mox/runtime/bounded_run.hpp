#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mox/runtime/command_template.hpp"
#include "mox/runtime/runtime_error.hpp"

// Running a template as a program with a time limit, its output captured.
namespace mox::runtime::runner {

// What a program that ended within its limit wrote, and its exit code.
struct BoundedOutput {
  std::string stdout;  // every byte, unchanged
  std::string stderr;  // every byte, unchanged
  // None for a program ended by a signal.
  std::optional<std::int32_t> code;

  bool success() const { return code == 0; }
};

// Runs an ad-hoc template with its input fed `stdin_text` and then closed (an
// empty text ends at once), or on the null device without one, and waits at
// most `limit`. The child inherits our environment and working folder. A
// time-out names the expanded words joined by single blanks.
[[nodiscard]] RuntimeResult<BoundedOutput> run_template_bounded(
    std::string_view command_template, const TemplateVars& vars, std::chrono::nanoseconds limit,
    std::optional<std::string_view> stdin_text);

// The same, the program looked up in `folder` first when one is given.
[[nodiscard]] RuntimeResult<BoundedOutput> run_template_bounded_in(
    std::string_view command_template, const TemplateVars& vars, std::chrono::nanoseconds limit,
    std::optional<std::string_view> stdin_text, const std::optional<std::filesystem::path>& folder);

}  // namespace mox::runtime::runner
