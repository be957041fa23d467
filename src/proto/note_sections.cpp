/*
 * Extracts tagged sections from a note by plain text search, without nesting or attributes.
 * split_context asks extract_tagged for both known sections and falls back to the whole trimmed
 * note only when neither is complete.
 */
#include "mox/proto/note_sections.hpp"

#include <fmt/format.h>

#include "mox/platform/text.hpp"

namespace mox::proto::note_sections {

std::optional<std::string> extract_tagged(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  // The closing tag is looked for only past the opening one, so "</t><t>x" has no section.
  const std::string_view rest = text.substr(start + open.size());
  const auto end = rest.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(platform::text::trim(rest.substr(0, end)));
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_context(
    std::string_view note) {
  auto live = extract_tagged(note, "live-context");
  auto project = extract_tagged(note, "project-context");
  if (!live && !project) return {std::string(platform::text::trim(note)), std::nullopt};
  return {std::move(live), std::move(project)};
}

}  // namespace mox::proto::note_sections
