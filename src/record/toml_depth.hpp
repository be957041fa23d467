#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// How deep a TOML text nests, found before the parser builds its tree: the
// parser and our conversion of its tree both recurse once per level, so a
// header of many thousand dotted keys would end the process.
namespace mox::record::toml_depth {

inline constexpr std::size_t kMaxDepth = 256;

// The byte offset of the first key, array element or table that lies more
// than kMaxDepth levels below the root: each key of a table header or a
// dotted key is one level, the elements of an array and of an array of
// tables one more. None when nothing does. Text that is no TOML is scanned
// leniently, so that nothing the parser would read is left out.
std::optional<std::size_t> first_too_deep(std::string_view text);

}  // namespace mox::record::toml_depth
