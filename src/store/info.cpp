/*
 * Keeps the info.json record of one perch folder: making it, turning it to and from text, and
 * changing single fields. Reading and writing alone take no lock; write_info replaces the whole
 * file and read_info tries again when it meets a bad state. The setters all go through
 * update_info, which holds the folder's lock over read, change and write, so that two of them at
 * once cannot lose each other's field.
 */
#include "mox/store/info.hpp"

#include <fcntl.h>

#include "mox/platform/file_lock.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/record/json.hpp"
#include "mox/store/atomic.hpp"
#include "mox/store/perch.hpp"
#include "perch_places.hpp"
#include "record_file.hpp"

namespace mox::store::info {

namespace fs = std::filesystem;

namespace {

using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;
using platform::UniqueFd;

constexpr int kReadAttempts = 5;

// The lock file is created on first use and never truncated or removed; only
// its lock matters. Closing the descriptor releases the lock.
[[nodiscard]] IoResult<UniqueFd> lock_perch(const fs::path& folder) {
  // The lock is taken on a file beside the record, not on info.json, because write_info replaces
  // that one.
  const fs::path path = folder / ".info.lock";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::last_os_error());
  if (auto locked = platform::file_lock::lock_exclusive(fd.get()); !locked)
    return std::unexpected(std::move(locked.error()));
  return fd;
}

}  // namespace

// Fields not passed here keep the values InfoJson starts with.
InfoJson InfoJson::create(std::string id, std::string started, std::uint32_t pid,
                          std::string session_id, std::string state) {
  InfoJson info;
  info.id = std::move(id);
  info.started = std::move(started);
  info.pid = PidValue{pid};
  info.session_id = std::move(session_id);
  info.state = std::move(state);
  return info;
}

std::string to_text(const InfoJson& info) {
  return record::json::dump_compact(record::to_json(info));
}

record::Result<InfoJson> from_text(std::string_view text) {
  // A text with a repeated key is refused, which read_info counts as a failed attempt.
  return record::from_text<InfoJson>(text, record::json::RepeatedKeys::Refuse);
}

// Takes no lock: a record read earlier and written back through here can undo a setter's change
// made in between. Edits belong in update_info.
IoResult<> write_info(const fs::path& folder, const InfoJson& info) {
  return atomic::write_atomic(perch::info_path(folder), to_text(info));
}

// Absent, unreadable and invalid all look the same to the caller: none, after five attempts
// without a pause.
std::optional<InfoJson> read_info(const fs::path& folder) {
  const fs::path path = perch::info_path(folder);
  // A read may meet the record in the middle of its replacement; try again at once.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = record_file::read_text(path);
    if (!text) continue;
    if (auto info = from_text(*text)) return std::move(*info);
  }
  return std::nullopt;
}

// The lock lives until return, so it covers the write as well. A record must already exist: when
// none can be read, change is not called and nothing is created.
IoResult<> update_info(const fs::path& folder, const std::function<void(InfoJson&)>& change) {
  auto lock = lock_perch(folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto info = read_info(folder);
  if (!info) return platform::io_fail(IoErrorKind::NotFound, "info.json absent or unreadable");
  change(*info);
  return write_info(folder, *info);
}

IoResult<> set_status(const fs::path& folder, std::string status) {
  return update_info(folder, [&](InfoJson& info) { info.status = std::move(status); });
}

IoResult<> set_driven_by(const fs::path& folder, std::optional<std::string> driven_by) {
  return update_info(folder, [&](InfoJson& info) { info.driven_by = std::move(driven_by); });
}

IoResult<> set_rest_state(const fs::path& folder, std::string rest_state,
                          std::optional<std::uint64_t> dormant_since_ms) {
  return update_info(folder, [&](InfoJson& info) {
    // Both fields change in one write, so a reader cannot pair the new state with the old time.
    info.rest_state = std::move(rest_state);
    info.dormant_since_ms = dormant_since_ms;
  });
}

IoResult<> set_last_active(const fs::path& folder, std::uint64_t ms) {
  return update_info(folder, [&](InfoJson& info) { info.last_active_ms = ms; });
}

IoResult<> set_viewer_count(const fs::path& folder, std::uint32_t count) {
  return update_info(folder, [&](InfoJson& info) {
    // Zero is stored as no value: 3 sets the field to 3, 0 clears it.
    info.viewer_count = count > 0 ? std::optional<std::uint32_t>(count) : std::nullopt;
  });
}

IoResult<> set_input_backpressure(const fs::path& folder, bool dropped) {
  return update_info(folder, [&](InfoJson& info) {
    // The field holds true or nothing; false is not stored.
    info.input_backpressure = dropped ? std::optional<bool>(true) : std::nullopt;
  });
}

}  // namespace mox::store::info
