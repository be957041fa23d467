#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The tagged sections of an agent's notes.
namespace mox::proto::note_sections {

// The trimmed text between the first <TAG> and the first </TAG> after it.
std::optional<std::string> extract_tagged(std::string_view text, std::string_view tag);
// The "live-context" and "project-context" sections; a note with neither is
// all live context.
std::pair<std::optional<std::string>, std::optional<std::string>> split_context(
    std::string_view note);

}  // namespace mox::proto::note_sections
