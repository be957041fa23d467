#include "mox/term/pty_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "fd_wait.hpp"

namespace mox::term::pty {
namespace {

constexpr std::string_view kCursorReport = "\x1b[1;1R";

enum class Progress { Done, WouldBlock, Failed };

struct Attempt {
  std::size_t written = 0;
  Progress progress = Progress::Done;
  int error = 0;
};

// Writes as much of `bytes` as goes without waiting.
Attempt write_some(int fd, std::string_view bytes) {
  Attempt attempt;
  while (attempt.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + attempt.written, bytes.size() - attempt.written);
    if (n > 0) {
      attempt.written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      attempt.progress = Progress::WouldBlock;
      break;
    } else {
      attempt.progress = Progress::Failed;
      attempt.error = n < 0 ? errno : EIO;
      break;
    }
  }
  return attempt;
}

platform::IoResult<> write_waiting(int fd, std::string_view bytes) {
  for (;;) {
    const Attempt attempt = write_some(fd, bytes);
    if (attempt.progress == Progress::Done) return {};
    if (attempt.progress == Progress::Failed)
      return std::unexpected(platform::IoError::from_errno(attempt.error));
    // Without this, a full input queue behind an ended child would be
    // retried for ever: the wait below returns at once on a hang-up.
    if (attempt.written == 0 && fd_wait::hung_up(fd))
      return std::unexpected(platform::IoError::from_errno(EIO));
    bytes.remove_prefix(attempt.written);
    if (auto ready = fd_wait::until_ready(fd, POLLOUT, std::chrono::milliseconds(-1)); !ready)
      return std::unexpected(ready.error());
  }
}

}  // namespace

platform::IoResult<> PtyWriter::write_all(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // An answer already begun is finished first, so the input cannot split it.
  if (!started_.empty()) {
    (void)write_waiting(fd_.get(), started_);  // answer failures are not the input's
    started_.clear();
    started_pending_ = false;
  }
  auto result = write_waiting(
      fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  flush_owed_locked();
  return result;
}

void PtyWriter::answer_queries(std::uint64_t count) {
  owed_.fetch_add(count);
  retry_answers();
}

bool PtyWriter::retry_answers() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) flush_owed_locked();
  return answers_owed();
}

bool PtyWriter::answers_owed() const { return owed_.load() > 0 || started_pending_.load(); }

void PtyWriter::flush_owed_locked() {
  for (;;) {
    if (started_.empty()) {
      // Raised before the count is taken, so a look from the reader never sees
      // neither while answers are in hand.
      started_pending_ = true;
      const std::uint64_t count = owed_.exchange(0);
      if (count == 0) break;
      started_.reserve(count * kCursorReport.size());
      for (std::uint64_t i = 0; i < count; ++i) started_ += kCursorReport;
    }
    const Attempt attempt = write_some(fd_.get(), started_);
    started_.erase(0, attempt.written);
    if (attempt.progress == Progress::WouldBlock) break;
    if (attempt.progress == Progress::Failed) {
      // A terminal that refuses answers gets none; nothing is retried.
      started_.clear();
      owed_ = 0;
      break;
    }
  }
  started_pending_ = !started_.empty();
}

}  // namespace mox::term::pty
