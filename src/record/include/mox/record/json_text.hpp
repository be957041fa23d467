#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// JSON values carried as their text, for values a program only passes on:
// numbers and strings stay exactly as they were written.
namespace mox::record::json {

// The members of the object that `text` holds, in the order written, each
// with its value's text as written; nothing when `text` holds no object. The
// text must be one the reader has accepted.
std::vector<std::pair<std::string, std::string_view>> member_texts(std::string_view text);

// The elements of the array that `text` holds, each as written; nothing when
// `text` holds no array. The text must be one the reader has accepted.
std::vector<std::string_view> element_texts(std::string_view text);

// The text of one field of a record as written: the member `name` of an
// object, or the element at `position` of a record's positional form (an
// array); none when it is not there.
std::optional<std::string_view> field_text(std::string_view text, std::string_view name,
                                           std::size_t position);

// A value's text laid out as dump_pretty lays out a value `depth` levels
// down, every number, string and literal kept as written.
std::string indent_text(std::string_view value_text, int depth);

}  // namespace mox::record::json
