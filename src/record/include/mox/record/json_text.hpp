#pragma once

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

// A value's text laid out as dump_pretty lays out a value `depth` levels
// down, every number, string and literal kept as written.
std::string indent_text(std::string_view value_text, int depth);

}  // namespace mox::record::json
