/*
 * Tests names by searching for the forms that would leave a folder or split a path.
 */
#include "registry_names.hpp"

#include "mox/platform/text.hpp"

namespace mox::runtime::registry::names {
namespace {

bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

bool holds_separator_or_nul(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // stop before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

bool holds_white_space(std::string_view text) {
  // `next_code_point` moves `pos` forward, so the loop has no step of its own.
  for (std::size_t pos = 0; pos < text.size();)
    if (platform::text::is_unicode_whitespace(platform::text::next_code_point(text, pos)))
      return true;
  return false;
}

}  // namespace

bool is_plain_component(std::string_view name) {
  return !name.empty() && !is_dot_name(name) && !holds_separator_or_nul(name);
}

bool is_valid_profile_name(std::string_view profile) {
  return !is_dot_name(profile) && !holds_separator_or_nul(profile) && !holds_white_space(profile);
}

}  // namespace mox::runtime::registry::names
