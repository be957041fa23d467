#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox/live/context.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"

// The notes an agent drops for itself, "{name}-commune.md" and then
// "{name}-signoff.md": each is split into its live and project parts, the
// parts are written into the agent's context files and committed, and the
// note is deleted.
namespace mox::live::ingest {

enum class ContextKind {
  Live,     // tracked/agents/{agent}/live-context.md on branch a-{agent}
  Project,  // tracked/projects/{project}/{agent}/project-context.md on branch p-{project}
};

// One entry per part that was not blank, the live part first.
using Writes = std::vector<std::pair<ContextKind, context::WriteOutcome>>;

// One consumed note; the file at `path` is gone.
struct Ingested {
  Writes writes;
  std::filesystem::path path;
  bool is_signoff = false;

  friend bool operator==(const Ingested&, const Ingested&) = default;
};

inline constexpr std::string_view kCommuneEnding = "-commune.md";
inline constexpr std::string_view kSignoffEnding = "-signoff.md";

// The largest note read; a larger one is moved aside unread. Agents drop a
// few pages at a time, and the whole text goes into git on every pulse.
inline constexpr std::size_t kMaxNoteBytes = std::size_t{4} << 20;

// What a note that cannot be read is renamed to, beside it.
inline constexpr std::string_view kQuarantineEnding = ".bad";

// The agent's two notes in `dir`, in that order; only those two exact names
// are looked at. A note that cannot be read (not UTF-8, larger than
// kMaxNoteBytes, a symbolic link, a folder, a FIFO or a device of that name)
// is moved aside with the ending ".bad", unread and with a link's target
// untouched, and reported on stderr as "INGEST_QUARANTINE:{path}: {error}",
// so it does not stop every later pulse.
// The first other failure ends the call and leaves its note in place.
[[nodiscard]] platform::IoResult<std::vector<Ingested>> ingest_dir(
    const store::Home& home, const std::filesystem::path& dir, std::string_view agent,
    std::string_view project, std::uint64_t now_ms, std::uint64_t window_ms);

// Whether the perch holds the ".more-done" marker, which asks for an echo;
// the marker is removed (a failed removal ignored) when it was there.
bool take_more_done(const store::Home& home, std::string_view agent,
                    std::optional<std::string_view> parent = std::nullopt);

}  // namespace mox::live::ingest
