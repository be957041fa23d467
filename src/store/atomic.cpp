#include "mox/store/atomic.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::store::atomic {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoResult;

namespace {

using platform::IoErrorKind;
using platform::UniqueFd;

constexpr mode_t kRecordMode = 0666;  // narrowed by the umask
constexpr mode_t kSecretMode = 0600;
// Temporary files of live writers may hold a name; give up after this many.
constexpr int kTempNameAttempts = 100;
constexpr std::string_view kTempSuffix = ".tmp";

std::atomic<std::uint64_t> temp_counter{0};

// The target's final name component; "epoch" when it has none usable.
std::string temp_stem(const fs::path& target) {
  const fs::path name = target.filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || !platform::text::is_valid_utf8(text)) {
    return "epoch";
  }
  return text;
}

// "<stem>.<pid>-<n>.tmp": one write of one process, so two writers of one
// target never share a file, and the name tells whose it is.
fs::path next_temp_path(const fs::path& folder, std::string_view stem) {
  const std::string name =
      fmt::format("{}.{}-{}{}", stem, ::getpid(),
                  temp_counter.fetch_add(1, std::memory_order_relaxed), kTempSuffix);
  return folder.empty() ? fs::path(name) : folder / name;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's pid in a temporary name of this stem; none for any other name.
std::optional<pid_t> temp_writer(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || !name.ends_with(kTempSuffix)) return std::nullopt;
  name.remove_prefix(stem.size());
  name.remove_suffix(kTempSuffix.size());
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !all_digits(name.substr(0, dash)) ||
      !all_digits(name.substr(dash + 1)))
    return std::nullopt;
  pid_t pid = 0;
  const auto digits = name.substr(0, dash);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc())
    return std::nullopt;
  return pid;
}

bool writer_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// A writer killed between naming its temporary file and the rename leaves
// the file behind; the next write of the target removes it. A process of
// ours that is still running keeps its files, whatever it is now doing.
void remove_orphaned_temps(const fs::path& target) {
  const fs::path folder = target.parent_path();
  const std::string stem = temp_stem(target);
  std::error_code ec;
  fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, ec);
  for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
    const std::string name = entries->path().filename().native();
    if (auto pid = temp_writer(name, stem); pid && writer_gone(*pid))
      ::unlink(entries->path().c_str());
  }
}

// Writes, syncs and closes, so that a crash after the rename never leaves an
// empty or partial record behind.
[[nodiscard]] IoResult<> fill(int fd, std::string_view bytes) {
  if (auto written = platform::fd_io::write_all(fd, platform::fd_io::bytes_of(bytes)); !written)
    return written;
  if (::fsync(fd) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

[[nodiscard]] IoResult<> close_fd(UniqueFd& fd) {
  if (::close(fd.release()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// The bytes in a file without a name, named only once they are all on disk,
// so a writer that dies while writing leaves nothing. None when the file
// system offers no such files (or they cannot be named here).
std::optional<IoResult<fs::path>> write_unnamed_temp(const fs::path& target, std::string_view bytes,
                                                     mode_t mode) {
  const fs::path folder = target.parent_path();
  UniqueFd fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return std::unexpected(IoError::last_os_error());
  }
  if (auto filled = fill(fd.get(), bytes); !filled) return std::unexpected(filled.error());
  const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
  const std::string stem = temp_stem(target);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    fs::path path = next_temp_path(folder, stem);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (auto closed = close_fd(fd); !closed) {
        ::unlink(path.c_str());
        return std::unexpected(closed.error());
      }
      return path;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The bytes in a named file created exclusively; removed again on failure.
[[nodiscard]] IoResult<fs::path> write_named_temp(const fs::path& target, std::string_view bytes,
                                                  mode_t mode) {
  const fs::path folder = target.parent_path();
  const std::string stem = temp_stem(target);
  for (int attempt = 0;; ++attempt) {
    fs::path path = next_temp_path(folder, stem);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
      if (errno != EEXIST || attempt + 1 >= kTempNameAttempts)
        return std::unexpected(IoError::last_os_error());
      continue;
    }
    auto filled = fill(fd.get(), bytes);
    if (filled) filled = close_fd(fd);
    if (!filled) {
      ::unlink(path.c_str());
      return std::unexpected(filled.error());
    }
    return path;
  }
}

[[nodiscard]] IoResult<> replace(const fs::path& target, std::string_view bytes, mode_t mode,
                                 const Ops& ops) {
  auto unnamed = write_unnamed_temp(target, bytes, mode);
  auto temp = unnamed ? std::move(*unnamed) : write_named_temp(target, bytes, mode);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto renamed = rename_with_retry(*temp, target, ops); !renamed) {
    ::unlink(temp->c_str());
    return std::unexpected(std::move(renamed.error()));
  }
  remove_orphaned_temps(target);
  return {};
}

}  // namespace

IoResult<> rename_once(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

bool is_transient(const IoError& error) {
  if (error.os_errno) return *error.os_errno == EACCES || *error.os_errno == EBUSY;
  return error.kind == IoErrorKind::PermissionDenied;
}

std::chrono::milliseconds backoff(std::uint32_t failures) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(2ULL * failures, 50));
}

IoResult<> rename_with_retry(const fs::path& from, const fs::path& to, const Ops& ops) {
  return retry(
      kRenameAttempts, [&] { return ops.rename(from, to); }, ops.sleep);
}

IoResult<> write_atomic(const fs::path& target, std::string_view bytes, const Ops& ops) {
  return replace(target, bytes, kRecordMode, ops);
}

IoResult<> write_secret_atomic(const fs::path& target, std::string_view bytes, const Ops& ops) {
  return replace(target, bytes, kSecretMode, ops);
}

}  // namespace mox::store::atomic
