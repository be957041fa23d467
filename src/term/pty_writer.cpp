#include "mox/term/pty_writer.hpp"

#include <string_view>

#include "mox/platform/fd_io.hpp"

namespace mox::term::pty {
namespace {

namespace fd_io = platform::fd_io;

constexpr std::string_view kCursorReport = "\x1b[1;1R";

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

[[nodiscard]] platform::IoResult<> write_waiting(int fd, std::string_view bytes) {
  return fd_io::write_all_until(fd, fd_io::bytes_of(bytes), fd_io::Clock::time_point::max());
}

}  // namespace

platform::IoResult<> PtyWriter::write_all(std::span<const std::uint8_t> bytes) {
  platform::LockGuard lock(mutex_);
  // An answer already begun is finished first, so the input cannot split it.
  if (!started_.empty()) {
    (void)write_waiting(fd_.get(), started_);  // answer failures are not the input's
    started_.clear();
    started_pending_ = false;
  }
  auto result = write_waiting(fd_.get(), text_of(bytes));
  flush_owed_locked();
  return result;
}

void PtyWriter::answer_queries(std::uint64_t count) {
  owed_.fetch_add(count);
  retry_answers();
}

bool PtyWriter::retry_answers() {
  if (!mutex_.try_lock()) return answers_owed();
  platform::LockGuard lock(mutex_, std::adopt_lock);
  flush_owed_locked();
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
    auto written = fd_io::write_now(fd_.get(), fd_io::bytes_of(started_));
    if (written && *written > 0) {
      started_.erase(0, *written);
      continue;
    }
    if (!written && fd_io::would_block(written.error())) break;
    // A terminal that refuses answers gets none; nothing is retried.
    started_.clear();
    owed_ = 0;
    break;
  }
  started_pending_ = !started_.empty();
}

}  // namespace mox::term::pty
