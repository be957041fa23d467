/*
 * Gives each kind of runner error its display text, choosing the overload by visiting the variant.
 */
#include "mox/runtime/runtime_error.hpp"

#include <fmt/format.h>

#include "mox/platform/duration.hpp"

namespace mox::runtime::runner {

namespace {

std::string text_of(const RuntimeError::UnknownKey& e) {
  // Doubled braces print one brace and the inner pair takes the value, so key "k" shows as {k}.
  return fmt::format("no value for substitution key {{{}}} in command: {}", e.key, e.command);
}
std::string text_of(const RuntimeError::EmptyCommand&) {
  return "command template produced an empty command";
}
std::string text_of(const RuntimeError::NoRole& e) {
  return fmt::format("manifest declares no [session.{}] role", e.role);
}
std::string text_of(const RuntimeError::Spawn& e) {
  return "failed to spawn session: " + e.error.message;
}
// The limit is shown in a readable unit, such as 1.5s for 1500 milliseconds.
std::string text_of(const RuntimeError::Timeout& e) {
  return fmt::format("bounded invocation timed out after {} (killed): {}",
                     platform::format_duration(e.limit), e.command);
}

}  // namespace

std::string RuntimeError::to_string() const {
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

}  // namespace mox::runtime::runner
