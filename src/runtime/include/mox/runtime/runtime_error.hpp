#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <variant>

#include "mox/platform/io_error.hpp"

namespace mox::runtime::runner {

// The one error of starting a manifest's roles.
struct RuntimeError {
  // A hole with no value, or a "{" never closed.
  struct UnknownKey {
    std::string key;
    std::string command;
  };
  // A template without words.
  struct EmptyCommand {};
  // A role the manifest does not declare.
  struct NoRole {
    std::string role;
  };
  // The platform refused to start the program, or to say whether it ended.
  struct Spawn {
    platform::IoError error;
  };
  // A bounded run reached its limit and was killed.
  struct Timeout {
    std::string command;
    std::chrono::nanoseconds limit{};
  };
  using Kind = std::variant<UnknownKey, EmptyCommand, NoRole, Spawn, Timeout>;
  Kind kind;

  // "no value for substitution key {KEY} in command: COMMAND",
  // "command template produced an empty command", "manifest declares no
  // [session.ROLE] role", "failed to spawn session: ERROR", "bounded invocation
  // timed out after 30s (killed): COMMAND".
  std::string to_string() const;
};

template <class T = void>
using RuntimeResult = std::expected<T, RuntimeError>;

}  // namespace mox::runtime::runner
