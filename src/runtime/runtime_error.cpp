#include "mox/runtime/runtime_error.hpp"

#include <fmt/format.h>

#include "mox/platform/duration.hpp"

namespace mox::runtime::runner {

RuntimeError RuntimeError::unknown_key(std::string key, std::string command) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::UnknownKey;
  e.key = std::move(key);
  e.command = std::move(command);
  return e;
}

RuntimeError RuntimeError::empty_command() {
  RuntimeError e;
  e.kind = RuntimeErrorKind::EmptyCommand;
  return e;
}

RuntimeError RuntimeError::no_role(std::string role) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::NoRole;
  e.role = std::move(role);
  return e;
}

RuntimeError RuntimeError::spawn(platform::IoError error) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::Spawn;
  e.platform = std::move(error);
  return e;
}

RuntimeError RuntimeError::timed_out(std::string command, std::chrono::nanoseconds timeout) {
  RuntimeError e;
  e.kind = RuntimeErrorKind::Timeout;
  e.command = std::move(command);
  e.timeout = timeout;
  return e;
}

std::string RuntimeError::to_string() const {
  switch (kind) {
    case RuntimeErrorKind::UnknownKey:
      return fmt::format("no value for substitution key {{{}}} in command: {}", key, command);
    case RuntimeErrorKind::EmptyCommand:
      return "command template produced an empty command";
    case RuntimeErrorKind::NoRole:
      return fmt::format("manifest declares no [session.{}] role", role);
    case RuntimeErrorKind::Spawn:
      return "failed to spawn session: " + platform.message;
    case RuntimeErrorKind::Timeout:
      return fmt::format("bounded invocation timed out after {} (killed): {}",
                         platform::format_duration(timeout), command);
  }
  return {};
}

}  // namespace mox::runtime::runner
