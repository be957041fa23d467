/*
 * Takes an agent's dropped notes into the stored context files and commits them. ingest_dir forms
 * two file names for the agent and gives each to ingest_note, which reads the text, sends it down
 * through apply_drop (split) and apply_commune (write, then commit), and removes the note last.
 * Because the note goes only after its parts are stored, a failed write or commit leaves it in
 * place for a later call. A note that cannot be read is moved aside and counts as no note.
 */
#include "mox/live/ingest.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <system_error>

#include "context_write.hpp"
#include "ingest_steps.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/proto/note_sections.hpp"
#include "mox/store/contextstore.hpp"
#include "mox/store/routing_header.hpp"
#include "quarantine.hpp"

namespace mox::live::ingest {
namespace fs = std::filesystem;
using context::WriteOutcome;
using platform::IoResult;
namespace {

using platform::IoError;

struct Ending {
  std::string_view text;
  bool is_signoff;
};

// The order here is the order of ingestion: the commune note is applied before the sign-off note,
// so when both carry the same part, the sign-off text is the later write.
constexpr std::array<Ending, 2> kEndings{{{kCommuneEnding, false}, {kSignoffEnding, true}}};

// An absent part and one of white space only count alike, so an empty section leaves the stored
// context as it was instead of blanking it.
bool is_blank(const std::optional<std::string>& part) {
  return !part || platform::text::trim(*part).empty();
}

using Commit = std::function<IoResult<std::optional<std::string>>()>;

// One part as an llm write into its context file, committed when it was
// written (a held-back write leaves nothing to commit).
[[nodiscard]] IoResult<WriteOutcome> write_part(const store::Home& home,
                                                const IoResult<fs::path>& file,
                                                std::string_view text, std::uint64_t now_ms,
                                                std::uint64_t window_ms, const Commit& commit) {
  // The path comes in as a result, so a caller can pass the store's lookup straight on; an error
  // in it is returned before anything is written.
  if (!file) return std::unexpected(file.error());
  auto outcome = context::write_context(home, *file, text, store::history::RoutingSource::Llm,
                                        now_ms, window_ms);
  if (!outcome) return outcome;
  // A failed commit is an error although the context file has already changed. The note then
  // stays, so a later ingestion tries both the write and the commit again.
  if (outcome->kind == WriteOutcome::Kind::Written)
    if (auto committed = commit(); !committed) return std::unexpected(std::move(committed.error()));
  return outcome;
}

// Something is at the path, a link of any kind included: links are not followed.
bool entry_exists(const fs::path& path) {
  // The error-code overload keeps a failure from throwing; the answer comes from the status alone.
  // A dangling link counts as an entry, so it goes on to the read rather than passing for no note.
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Removes the name itself, never a link's target. A note that has vanished since it was read is an
// error here too.
[[nodiscard]] IoResult<> remove_note(const fs::path& note) {
  if (::unlink(note.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace

IoResult<std::optional<Ingested>> ingest_note(const store::Home& home, const fs::path& note,
                                              bool is_signoff, std::string_view agent,
                                              std::string_view project, std::uint64_t now_ms,
                                              std::uint64_t window_ms) {
  if (!entry_exists(note)) return std::optional<Ingested>{};
  // A link would carry whatever it points at into git, and on to other machines.
  auto text =
      platform::text_file::read(note, {.max_bytes = kMaxNoteBytes, .follow_symlinks = false});
  if (!text) {
    // Any read error leads here, a link or a note over kMaxNoteBytes included. The caller gets the
    // same empty result as for no note; only a failed move becomes an error.
    if (auto moved = quarantine::move_aside(note, text.error()); !moved)
      return std::unexpected(std::move(moved.error()));
    return std::optional<Ingested>{};
  }
  auto writes = apply_drop(home, agent, project, *text, now_ms, window_ms);
  if (!writes) return std::unexpected(std::move(writes.error()));
  // Must stay after apply_drop, or a failed write would lose the text. If the removal fails, the
  // parts are already stored and a later call takes the same note in again.
  if (auto removed = remove_note(note); !removed)
    return std::unexpected(std::move(removed.error()));
  return std::optional<Ingested>{Ingested{std::move(*writes), note, is_signoff}};
}

// Gives none, one or two entries, in the order of kEndings. The first error ends the loop, so
// trouble with the commune note leaves the sign-off note untouched.
IoResult<std::vector<Ingested>> ingest_dir(const store::Home& home, const fs::path& dir,
                                           std::string_view agent, std::string_view project,
                                           std::uint64_t now_ms, std::uint64_t window_ms) {
  std::vector<Ingested> consumed;
  for (const Ending& ending : kEndings) {
    const fs::path note = dir / fmt::format("{}{}", agent, ending.text);
    auto one = ingest_note(home, note, ending.is_signoff, agent, project, now_ms, window_ms);
    if (!one) return std::unexpected(std::move(one.error()));
    if (*one) consumed.push_back(std::move(**one));
  }
  return consumed;
}

IoResult<Writes> apply_drop(const store::Home& home, std::string_view agent,
                            std::string_view project, std::string_view note, std::uint64_t now_ms,
                            std::uint64_t window_ms) {
  auto [live, project_part] = proto::note_sections::split_context(note);
  return apply_commune(home, agent, project, live, project_part, now_ms, window_ms);
}

// The store is opened even when both parts are blank, so a store that cannot be opened is an error
// for an empty note too. The live part goes first, and if it fails the project part is not tried.
// A held-back part is listed with its outcome like a written one.
IoResult<Writes> apply_commune(const store::Home& home, std::string_view agent,
                               std::string_view project, const std::optional<std::string>& live,
                               const std::optional<std::string>& project_part, std::uint64_t now_ms,
                               std::uint64_t window_ms) {
  auto store = store::contextstore::ContextStore::open(home);
  if (!store) return std::unexpected(std::move(store.error()));
  Writes writes;
  if (!is_blank(live)) {
    // write_part runs this closure, if at all, before it returns, so capturing by reference holds.
    auto outcome = write_part(home, store->live_context_path(agent), *live, now_ms, window_ms, [&] {
      return store->commit_live(agent, fmt::format("commune: live ({})", agent));
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    writes.emplace_back(ContextKind::Live, *outcome);
  }
  if (!is_blank(project_part)) {
    auto outcome = write_part(
        home, store->project_context_path(project, agent), *project_part, now_ms, window_ms, [&] {
          // The path above depends on project and agent, but the commit takes the project alone;
          // the message is where the agent is named.
          return store->commit_project(project, fmt::format("commune: project ({})", agent));
        });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    writes.emplace_back(ContextKind::Project, *outcome);
  }
  return writes;
}

// Reading the marker uses it up: the first call gives true and the next one false. A failed
// removal is ignored, and the marker then answers true again.
bool take_more_done(const store::Home& home, std::string_view agent,
                    std::optional<std::string_view> parent) {
  const fs::path marker = home.more_done_path(agent, parent);
  if (!platform::text_file::exists(marker)) return false;
  std::error_code ignored;
  fs::remove(marker, ignored);
  return true;
}

}  // namespace mox::live::ingest
