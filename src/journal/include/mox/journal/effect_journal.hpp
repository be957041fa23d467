#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "mox/platform/io_error.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/platform/unique_fd.hpp"

// The broker's at-most-once record of side effects. Journaled kinds are written
// to an append-only file, one synced line per step, and read back when the
// broker is bound again, so an effect finished before a restart is not repeated.
namespace mox::journal {

enum class EffectKind { Pty, Spool, Registry, NetDial, NetSend };

// The kind's text in the journal file: "pty", "spool", "registry", "net-dial", "net-send".
std::string_view name(EffectKind kind);
// Every kind but pty is written to the file; pty keys live in memory only.
bool is_journaled(EffectKind kind);

// What an effect is known by: the op_id its request carried, in the scope it
// belongs to (the session of an "input"; 0 for the network requests, which
// share one space of op_ids).
struct EffectKey {
  std::uint64_t scope = 0;
  std::uint64_t op_id = 0;
  auto operator<=>(const EffectKey&) const = default;
};

using KeySet = std::set<EffectKey>;

struct JournalSets {
  KeySet done;
  KeySet pending;
};

// Reads the journal file: a missing file gives empty sets, bytes that are not
// UTF-8 fail, lines that do not parse are skipped, and "DONE" beats "PENDING".
[[nodiscard]] platform::IoResult<JournalSets> replay(const std::filesystem::path& path);

// The two tokens after a record word as a key; none when either is absent or
// is not a plain unsigned 64-bit decimal (one optional '+').
std::optional<EffectKey> parse_key(std::optional<std::string_view> first,
                                   std::optional<std::string_view> second);

// Appends `text` and an LF to the file, then syncs its data to disk.
[[nodiscard]] platform::IoResult<> append_line(int fd, std::string_view text);

// How the journal writes one line; tests put a failing writer in its place.
using LineAppender = std::function<platform::IoResult<>(int fd, std::string_view text)>;

using Action = std::move_only_function<platform::IoResult<>()>;

class EffectJournal {
 public:
  EffectJournal(JournalSets sets, platform::UniqueFd file, LineAppender append);

 private:
  friend platform::IoResult<bool> already_done_or_run(EffectJournal& journal, EffectKey key,
                                                      EffectKind kind, Action action);

  platform::Mutex mutex_;
  // Signalled whenever a key leaves `running_`.
  platform::CondVar settled_;
  KeySet done_ MOX_GUARDED_BY(mutex_);
  KeySet pending_ MOX_GUARDED_BY(mutex_);
  // Keys whose action runs right now; a second call for one of them waits.
  KeySet running_ MOX_GUARDED_BY(mutex_);
  platform::UniqueFd file_ MOX_GUARDED_BY(mutex_);
  LineAppender append_ MOX_GUARDED_BY(mutex_);
};

// Creates the parent folders, replays the file and opens it for appending.
[[nodiscard]] platform::IoResult<std::shared_ptr<EffectJournal>> open_journal(
    const std::filesystem::path& path, LineAppender append = append_line);

// Runs `action` unless the key is already done, at most once for the key.
// Gives true when it was already done (the action is dropped unrun), false
// when the action ran now and succeeded, or the error of the action or of
// writing a journal line.
[[nodiscard]] platform::IoResult<bool> already_done_or_run(EffectJournal& journal, EffectKey key,
                                                           EffectKind kind, Action action);

}  // namespace mox::journal
