#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

// The scenario's checks: a failed one stops the run by throwing its message,
// which the harness reports as the case's failure. Helpers use these, never
// the harness's own assertions, so a failure deep in a helper still ends the
// whole run with the exact text.
namespace mox::scenario {

struct CheckFailure {
  std::string message;
};

[[noreturn]] inline void fail(std::string message) { throw CheckFailure{std::move(message)}; }

inline void check(bool holds, std::string_view text) {
  if (!holds) fail(std::string(text));
}

template <class A, class B>
void check_eq(const A& left, const B& right, std::string_view text) {
  if (!(left == right)) fail(fmt::format("{} (left: {}, right: {})", text, left, right));
}

template <class E>
std::string error_text(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>)
    return std::string(error);
  else
    return std::string(error.to_string());
}

// The value of a fallible step, or the end of the run with "{text}: {error}".
template <class T, class E>
T expect(std::expected<T, E> result, std::string_view text) {
  if (!result) fail(fmt::format("{}: {}", text, error_text(result.error())));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace mox::scenario
