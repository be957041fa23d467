#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mox/live/ingest.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"

// The steps of an ingestion: one note taken in, its text split, its parts
// written and committed.
namespace mox::live::ingest {

// One note at `note`: none when nothing is there or it was moved aside.
[[nodiscard]] platform::IoResult<std::optional<Ingested>> ingest_note(
    const store::Home& home, const std::filesystem::path& note, bool is_signoff,
    std::string_view agent, std::string_view project, std::uint64_t now_ms,
    std::uint64_t window_ms);

// A note's text split into its parts, then apply_commune.
[[nodiscard]] platform::IoResult<Writes> apply_drop(const store::Home& home, std::string_view agent,
                                                    std::string_view project, std::string_view note,
                                                    std::uint64_t now_ms, std::uint64_t window_ms);

// Writes each part that is not blank as an llm write and commits what was
// written; a part held back by the precedence rule counts as handled.
[[nodiscard]] platform::IoResult<Writes> apply_commune(
    const store::Home& home, std::string_view agent, std::string_view project,
    const std::optional<std::string>& live, const std::optional<std::string>& project_part,
    std::uint64_t now_ms, std::uint64_t window_ms);

}  // namespace mox::live::ingest
