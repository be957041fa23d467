#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "mox/platform/io_error.hpp"

namespace mox::runtime::runner {

enum class RuntimeErrorKind {
  UnknownKey,    // a hole with no value, or a "{" never closed
  EmptyCommand,  // a template without words
  NoRole,        // a role the manifest does not declare
  Spawn,         // the platform refused to start the program, or to say whether it ended
  Timeout,       // a bounded run reached its limit and was killed
};

// The one error of starting a manifest's roles. Each kind uses the payload
// its constructor takes.
struct RuntimeError {
  RuntimeErrorKind kind = RuntimeErrorKind::EmptyCommand;
  std::string key;                     // UnknownKey
  std::string command;                 // UnknownKey, Timeout
  std::string role;                    // NoRole
  platform::IoError platform;          // Spawn
  std::chrono::nanoseconds timeout{};  // Timeout

  static RuntimeError unknown_key(std::string key, std::string command);
  static RuntimeError empty_command();
  static RuntimeError no_role(std::string role);
  static RuntimeError spawn(platform::IoError error);
  static RuntimeError timed_out(std::string command, std::chrono::nanoseconds timeout);

  // "no value for substitution key {KEY} in command: COMMAND",
  // "command template produced an empty command", "manifest declares no
  // [session.ROLE] role", "failed to spawn session: ERROR", "bounded invocation
  // timed out after 30s (killed): COMMAND".
  std::string to_string() const;
};

template <class T = void>
using RuntimeResult = std::expected<T, RuntimeError>;

}  // namespace mox::runtime::runner
