#include "mox/store/atomic.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::store::atomic {

namespace {

using platform::IoErrorKind;
using platform::UniqueFd;

constexpr mode_t kRecordMode = 0666;  // narrowed by the umask
constexpr mode_t kSecretMode = 0600;
// Stale temporary files of dead writers may hold a name; give up after this many.
constexpr int kTempNameAttempts = 100;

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

struct TempFile {
  fs::path path;
  UniqueFd fd;
};

// A temporary file beside the target that belongs to this writer alone: its
// name starts with the target's name, ends in ".tmp" and is created exclusively.
IoResult<TempFile> create_temp(const fs::path& target, mode_t mode) {
  const fs::path folder = target.parent_path();
  const std::string stem = temp_stem(target);
  for (int attempt = 0;; ++attempt) {
    const std::string name = fmt::format("{}.{}-{}.tmp", stem, ::getpid(),
                                         temp_counter.fetch_add(1, std::memory_order_relaxed));
    fs::path path = folder.empty() ? fs::path(name) : folder / name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd) return TempFile{std::move(path), std::move(fd)};
    if (errno != EEXIST || attempt + 1 >= kTempNameAttempts)
      return std::unexpected(IoError::last_os_error());
  }
}

// Writes, syncs and closes, so that a crash after the rename never leaves an
// empty or partial record behind.
IoResult<> fill_and_close(TempFile& temp, std::string_view bytes) {
  if (auto written = platform::fd_io::write_all(temp.fd.get(), platform::fd_io::bytes_of(bytes));
      !written)
    return written;
  if (::fsync(temp.fd.get()) != 0) return std::unexpected(IoError::last_os_error());
  if (::close(temp.fd.release()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<> replace(const fs::path& target, std::string_view bytes, mode_t mode, const Ops& ops) {
  auto temp = create_temp(target, mode);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto filled = fill_and_close(*temp, bytes); !filled) {
    // The name is ours alone and nobody would reuse it: do not leave it behind.
    ::unlink(temp->path.c_str());
    return filled;
  }
  if (auto renamed = rename_with_retry(temp->path, target, ops); !renamed) {
    ::unlink(temp->path.c_str());
    return std::unexpected(std::move(renamed.error()));
  }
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
