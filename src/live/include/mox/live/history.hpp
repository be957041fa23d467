#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mox/platform/io_error.hpp"
#include "mox/runtime/bounded_run.hpp"
#include "mox/runtime/sections.hpp"
#include "mox/store/home.hpp"

// An agent's recent history as text lines, for its echo, taken the way the
// manifest's [history] section says: from a fetcher command, from a file
// located by a template and normalised by a command, or from the Self
// perch's own "history.log".
namespace mox::live::history {

// The largest history file read, located or native: a transcript of a long
// session with room to spare. A larger one fails as a file that cannot be read.
inline constexpr std::size_t kMaxHistoryBytes = std::size_t{32} << 20;

// Its only caller takes every failure as an empty history, so it has no text.
struct HistoryError {
  // The strategy needs a [history] key the section lacks.
  struct MissingTemplate {
    std::string key;
  };
  // A template could not be filled, a command not run in time.
  struct Runtime {
    runtime::runner::RuntimeError error;
  };
  // A command ended with another code than 0, or by a signal.
  struct Exited {
    std::optional<std::int32_t> code;
    std::string stderr_text;
  };
  // A file could not be read.
  struct Io {
    platform::IoError error;
  };
  using Kind = std::variant<MissingTemplate, Runtime, Exited, Io>;
  Kind kind;
};

template <class T>
using HistoryResult = std::expected<T, HistoryError>;

// Each command runs for at most `limit`; only the chosen strategy's
// templates are looked at.
[[nodiscard]] HistoryResult<std::vector<std::string>> capture_history(
    const runtime::manifest::History& section, const runtime::runner::TemplateVars& vars,
    const store::Home& home, std::string_view agent, std::optional<std::string_view> parent,
    std::chrono::nanoseconds limit);

// The standard output when the exit code is 0, else Exited.
[[nodiscard]] HistoryResult<std::string> check_output(runtime::runner::BoundedOutput output);

// Lines at line feeds (a carriage return before one goes with it), each
// without its trailing white space, empty ones left out; leading white space stays.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace mox::live::history
