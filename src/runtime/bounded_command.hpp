#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "mox/platform/process.hpp"
#include "mox/runtime/bounded_run.hpp"

namespace mox::runtime::runner {

// Starts `command` (its standard streams set here) and waits for it at most
// `limit`; a time-out names `command_text`.
[[nodiscard]] RuntimeResult<BoundedOutput> run_command_bounded(
    platform::process::Command command, std::optional<std::string_view> stdin_text,
    std::chrono::nanoseconds limit, std::string command_text);

}  // namespace mox::runtime::runner
