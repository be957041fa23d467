/*
 * Words the messages and expectations used in reading records, so that their phrasing stays in one
 * place.
 */
#include "mox/record/record.hpp"

namespace mox::record::detail {

std::string struct_expected(std::string_view name) { return fmt::format("struct {}", name); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

// For index 1, name P and count 2 the text is "invalid length 1, expected struct P with 2
// elements"; a count of 1 drops the final s.
std::string invalid_length(std::size_t index, std::string_view name, std::size_t count) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", index, name, count,
                     count == 1 ? "" : "s");
}

std::string fewer_elements(std::size_t given) {
  return fmt::format("invalid length {}, expected fewer elements in array", given);
}

}  // namespace mox::record::detail
