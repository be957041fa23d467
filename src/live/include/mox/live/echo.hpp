#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mox/platform/io_error.hpp"
#include "mox/runtime/session_runner.hpp"
#include "mox/store/home.hpp"

// The echo: the adapter's "echo_commune" role turns the agent's history into
// the agent's next commune note, and a one-line summary of it joins the
// Self perch's digest.
namespace mox::live::echo {

inline constexpr std::string_view kEchoRole = "echo_commune";
// The label the echo's notes carry as their source.
inline constexpr std::string_view kEchoLabel = "echo-commune";
inline constexpr std::string_view kMirrorKind = "echo_mirror";

struct EchoError {
  // The role could not be run, or ran past its limit.
  struct Spawn {
    runtime::runner::RuntimeError error;
  };
  // The role ended with another code than 0, or by a signal.
  struct Exited {
    std::optional<std::int32_t> code;
    std::string stderr_text;
  };
  // The note could not be written.
  struct Write {
    platform::IoError error;
  };
  using Kind = std::variant<Spawn, Exited, Write>;
  Kind kind;

  // "echo-commune spawn failed: {}", "echo-commune exited Some(3): {stderr
  // trimmed}" (or "None"), "writing the commune drop-file failed: {}".
  std::string to_string() const;
};

template <class T>
using EchoResult = std::expected<T, EchoError>;

// How a commune note the agent left and nobody has ingested yet is taken in
// before the echo writes its own note in the same place.
struct WaitingNote {
  std::string_view project;
  std::uint64_t now_ms = 0;
  std::uint64_t window_ms = 0;
};

struct Echoed {
  std::filesystem::path note;
  std::string output;  // the role's standard output
};

// Runs the role with the history lines, each ended by a line feed, on its
// input, for at most `limit`. On success the commune folder (created when
// missing) gets "{agent}-commune.md" replaced atomically by a "Source:
// echo-commune" line and the output without its trailing white space, after a
// note already waiting there has been ingested, and the digest gets a summary
// of the output. After a failure nothing is written.
[[nodiscard]] EchoResult<Echoed> echo_commune(const runtime::runner::SessionRunner& runner,
                                              const store::Home& home, std::string_view agent,
                                              const runtime::runner::TemplateVars& vars,
                                              const std::vector<std::string>& lines,
                                              const std::filesystem::path& commune_dir,
                                              std::chrono::nanoseconds limit,
                                              const WaitingNote& waiting);

}  // namespace mox::live::echo
