/*
 * Keeps a text log of effects so that a request repeated with the same key does not run its effect
 * again. Opening replays the log into a set of done keys and a set of pending ones, then keeps the
 * file open for appending. Each run writes "PENDING" before the action and "DONE" after it, both
 * synced to disk, so a key left pending after a restart marks an effect whose outcome is unknown.
 * One mutex guards the sets and the file, but it is released while an action runs.
 */
#include "mox/journal/effect_journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/folders.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::journal {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;
using platform::UniqueFd;

namespace {

// Up to `limit` tokens of a line, split at runs of Unicode white space.
std::vector<std::string_view> leading_tokens(std::string_view line, std::size_t limit) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < line.size() && tokens.size() < limit) {
    // White space may take several bytes, so the token ends where the code point began and the
    // next one starts after it.
    const std::size_t at = pos;
    if (platform::text::is_unicode_whitespace(platform::text::next_code_point(line, pos))) {
      // Within a run of white space the token would be empty, so none is added.
      if (at > start) tokens.push_back(line.substr(start, at - start));
      start = pos;
    }
  }
  // Takes a last token that no white space follows. With limit 3, "PENDING 3 7 spool" gives
  // "PENDING", "3" and "7", and the rest of the line is left unread.
  if (tokens.size() < limit && start < line.size()) tokens.push_back(line.substr(start));
  return tokens;
}

// Applies one log line to the sets. A line with an unknown first word, or without two numbers
// after it, changes nothing: "DONE 3" is skipped.
void replay_line(std::string_view line, JournalSets& sets) {
  const auto tokens = leading_tokens(line, 3);
  if (tokens.empty()) return;
  const auto token = [&](std::size_t i) {
    return i < tokens.size() ? std::optional(tokens[i]) : std::nullopt;
  };
  const auto key = parse_key(token(1), token(2));
  if (!key) return;
  if (tokens[0] == "PENDING") {
    // Done wins over pending whatever the order of the lines, so a key is never in both sets.
    if (!sets.done.contains(*key)) sets.pending.insert(*key);
  } else if (tokens[0] == "DONE") {
    sets.pending.erase(*key);
    sets.done.insert(*key);
  }
}

// The journal's errors name its file: the broker's bind that fails on one
// says no more.
IoError naming(const fs::path& path, const IoError& error) {
  return {error.kind, fmt::format("{}: {}", path.string(), error.message), error.os_errno};
}

[[nodiscard]] IoResult<> sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::last_os_error());
  if (::fsync(dir.get()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// Opens the file for appending; a file created here gets its folder entry synced
// too, so the journal itself survives a crash.
[[nodiscard]] IoResult<UniqueFd> open_for_append(const fs::path& path) {
  // O_EXCL tells a file created here from one that was there before; only a new one needs its
  // folder synced.
  UniqueFd created(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (created) {
    if (auto synced = sync_folder(path.parent_path()); !synced)
      return std::unexpected(synced.error());
    return created;
  }
  // errno still belongs to the open above, so it must be checked before another system call. The
  // second open leaves out O_CREAT, so a file removed in between is an error and not a new,
  // unsynced journal.
  if (errno != EEXIST) return std::unexpected(IoError::last_os_error());
  UniqueFd existing(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!existing) return std::unexpected(IoError::last_os_error());
  return existing;
}

}  // namespace

// These words go into the "PENDING" lines. Replay does not read them back, so they serve only a
// person reading the log.
std::string_view name(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty:
      return "pty";
    case EffectKind::Spool:
      return "spool";
    case EffectKind::Registry:
      return "registry";
    case EffectKind::NetDial:
      return "net-dial";
    case EffectKind::NetSend:
      return "net-send";
  }
  return "pty";
}

// A Pty effect is remembered in memory only: its key stops repeats while this journal object
// lives, but not after a restart.
bool is_journaled(EffectKind kind) { return kind != EffectKind::Pty; }

std::optional<EffectKey> parse_key(std::optional<std::string_view> first,
                                   std::optional<std::string_view> second) {
  if (!first || !second) return std::nullopt;
  const auto scope = platform::text::parse_u64(*first);
  const auto op_id = platform::text::parse_u64(*second);
  if (!scope || !op_id) return std::nullopt;
  return EffectKey{*scope, *op_id};
}

IoResult<JournalSets> replay(const fs::path& path) {
  JournalSets sets;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    // No journal yet is the normal first start and gives empty sets; any other failure to open is
    // an error.
    if (errno == ENOENT) return sets;
    return std::unexpected(naming(path, IoError::last_os_error()));
  }
  std::string content;
  if (auto read = platform::fd_io::read_to_end(file.get(), content); !read)
    return std::unexpected(naming(path, read.error()));

  std::string_view rest = content;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    // Without a line feed, end is npos and substr takes all that is left, so an unterminated last
    // line is replayed too.
    std::string_view line = rest.substr(0, end);
    rest = (end == std::string_view::npos) ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // One unreadable line fails the whole replay. Skipping it could lose a "DONE" and let an
    // effect run twice.
    if (!platform::text::is_valid_utf8(line))
      return platform::io_fail(
          IoErrorKind::InvalidData,
          fmt::format("{}: line {} is not valid UTF-8", path.string(), number));
    replay_line(line, sets);
  }
  return sets;
}

// The default form of what the journal calls to write a line. It returns success only once
// fdatasync has, which is what lets "PENDING" be on disk before its action starts.
IoResult<> append_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  if (auto written = platform::fd_io::write_all(fd, platform::fd_io::bytes_of(line)); !written)
    return written;
  if (::fdatasync(fd) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

EffectJournal::EffectJournal(JournalSets sets, UniqueFd file, LineAppender append)
    : done_(std::move(sets.done)),
      pending_(std::move(sets.pending)),
      file_(std::move(file)),
      append_(std::move(append)) {}

IoResult<std::shared_ptr<EffectJournal>> open_journal(const fs::path& path, LineAppender append) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    // The home folder, which holds nothing for other users to read.
    if (auto made = platform::folders::create_private(parent); !made)
      return std::unexpected(std::move(made.error()));
  }
  // The log is replayed before the file is opened for writing, so an unreadable journal is
  // reported without being touched.
  auto sets = replay(path);
  if (!sets) return std::unexpected(sets.error());
  auto file = open_for_append(path);
  if (!file) return std::unexpected(naming(path, file.error()));
  return std::make_shared<EffectJournal>(std::move(*sets), std::move(*file), std::move(append));
}

// Returns true when the key was already done and false when the action ran now. The action runs
// without the lock, so it may use the journal for other keys, but not for its own, which would
// wait for itself forever.
IoResult<bool> already_done_or_run(EffectJournal& journal, EffectKey key, EffectKind kind,
                                   Action action) {
  platform::UniqueLock lock(journal.mutex_);
  // A call for a key whose action is running waits for its outcome, so that
  // overlapping requests never run one effect twice.
  journal.settled_.wait(journal.mutex_, [&]() MOX_REQUIRES(journal.mutex_) {
    return !journal.running_.contains(key);
  });
  // A caller that waited gets true if the other run succeeded. If that run failed, it goes on and
  // runs its own action.
  if (journal.done_.contains(key)) return true;

  if (is_journaled(kind)) {
    const auto written = journal.append_(
        journal.file_.get(), fmt::format("PENDING {} {} {}", key.scope, key.op_id, name(kind)));
    // Without its "PENDING" line the effect must not start, so the action is not run and the sets
    // are unchanged.
    if (!written) return std::unexpected(written.error());
  }
  journal.pending_.insert(key);
  // Set before the lock is released, so a second caller with this key finds it running and waits.
  journal.running_.insert(key);
  lock.unlock();

  IoResult<> outcome;
  try {
    outcome = action();
  } catch (...) {
    // A throwing action must also clear the running mark, or callers waiting for this key would
    // never wake. The key stays pending and may be tried again.
    lock.lock();
    journal.running_.erase(key);
    journal.settled_.notify_all();
    throw;
  }

  lock.lock();
  journal.running_.erase(key);
  // Waiters cannot go on until this function gives up the lock, so they see the final state of
  // done_ although they are notified before it is set.
  journal.settled_.notify_all();
  // A failed action leaves the key pending and not done, so a later call runs it again.
  if (!outcome) return std::unexpected(outcome.error());

  IoResult<> recorded;
  if (is_journaled(kind))
    recorded =
        journal.append_(journal.file_.get(), fmt::format("DONE {} {}", key.scope, key.op_id));
  // The effect has happened even when its "DONE" line could not be written:
  // this broker must not repeat it, so the key is done in memory either way.
  journal.pending_.erase(key);
  journal.done_.insert(key);
  // The caller gets an error although the effect took place; a repeat in this process then returns
  // true. After a restart the log may show only "PENDING", so the key would come back as pending.
  if (!recorded) return std::unexpected(recorded.error());
  return false;
}

}  // namespace mox::journal
