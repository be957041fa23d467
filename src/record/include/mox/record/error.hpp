#pragma once

#include <expected>
#include <string>

namespace mox::record {

// A reader message: one line, no position.
struct Error {
  std::string message;
  const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace mox::record
