#include "mox/term/reader.hpp"

#include <array>
#include <cstring>

#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/thread.hpp"

namespace mox::term::reader {
namespace {

namespace fd_io = platform::fd_io;

constexpr std::size_t kChunkSize = 8192;
constexpr std::array<std::uint8_t, 4> kQuery{0x1B, '[', '6', 'n'};
constexpr std::uint8_t kEsc = 0x1B;
// While answers are owed and nothing else moves, how often they are tried again.
constexpr std::chrono::milliseconds kAnswerRetry{10};

// A pty hands over about 1 KiB per read while the child streams lines. What
// is already waiting joins the same chunk, and once the chunk shows the child
// streaming, a short wait lets more arrive, so fewer chunks cross the broker.
// A typed echo is small and never waits.
constexpr std::size_t kStreamingChunk = 1024;
constexpr std::chrono::microseconds kStreamingWait{200};

std::size_t fill_rest(int fd, std::array<std::uint8_t, kChunkSize>& buffer, std::size_t filled) {
  bool waited = false;
  while (filled < buffer.size()) {
    auto n = fd_io::read_some(fd, std::as_writable_bytes(std::span(buffer).subspan(filled)));
    if (n && *n > 0) {
      filled += *n;
      continue;
    }
    // The end, or an error, is left to the next round of the loop.
    if (n || !fd_io::would_block(n.error()) || waited || filled < kStreamingChunk) break;
    waited = true;
    auto ready = fd_io::wait_readable(fd, kStreamingWait);
    if (!ready || !*ready) break;
  }
  return filled;
}

void reader_loop(int fd, pty::PtyWriter& writer, Sink& sink, ReaderState& state) {
  std::array<std::uint8_t, kChunkSize> buffer;
  CprMatcher matcher;
  for (;;) {
    const bool owed = writer.answers_owed() && writer.retry_answers();
    // Read first and wait only when nothing is there: a busy child then costs
    // one system call per chunk, not two.
    auto n = fd_io::read_some(fd, std::as_writable_bytes(std::span(buffer)));
    if (!n && fd_io::would_block(n.error())) {
      auto ready = fd_io::wait_readable(fd, owed ? fd_io::Timeout(kAnswerRetry) : std::nullopt);
      if (!ready) return;
      continue;
    }
    // EIO once every holder of the child side has closed it, after what they wrote.
    if (!n || *n == 0) return;
    const std::span<const std::uint8_t> chunk(buffer.data(), fill_rest(fd, buffer, *n));
    if (const std::uint64_t queries = count_cpr_queries(matcher, chunk); queries > 0) {
      writer.answer_queries(queries);
      state.cpr_count.fetch_add(queries, std::memory_order_relaxed);
    }
    sink(chunk);
    state.bytes_read.fetch_add(chunk.size(), std::memory_order_relaxed);
  }
}

ReaderHandle add_reader(platform::UniqueFd stream, std::shared_ptr<pty::PtyWriter> writer,
                        Sink sink, platform::ThreadStarts& starts) {
  // The loop reads until a read finds nothing, and only then waits.
  if (auto set = platform::set_nonblocking(stream.get()); !set)
    platform::fatal("the pty reader's descriptor refused non-blocking mode: " +
                    set.error().message);
  auto state = std::make_shared<ReaderState>();
  starts.add("pty-reader", [stream = std::move(stream), writer = std::move(writer),
                            sink = std::move(sink), state]() mutable {
    reader_loop(stream.get(), *writer, sink, *state);
    stream.reset();
    writer.reset();
    sink = nullptr;
    state->mark_finished();
  });
  return ReaderHandle{std::move(state)};
}

}  // namespace

void ReaderState::mark_finished() {
  platform::LockGuard lock(mutex_);
  finished_ = true;
  finished_cv_.notify_all();
}

bool ReaderState::wait_finished(std::chrono::milliseconds timeout) {
  platform::LockGuard lock(mutex_);
  return finished_cv_.wait_for(mutex_, timeout, [&]() MOX_REQUIRES(mutex_) { return finished_; });
}

std::uint64_t count_cpr_queries(CprMatcher& matcher, std::span<const std::uint8_t> chunk) {
  std::uint64_t count = 0;
  const std::uint8_t* at = chunk.data();
  const std::uint8_t* const end = at + chunk.size();
  while (at != end) {
    // Outside a query only an ESC can start one: skip to it.
    if (matcher.matched == 0) {
      at = static_cast<const std::uint8_t*>(
          std::memchr(at, kEsc, static_cast<std::size_t>(end - at)));
      if (at == nullptr) break;
    }
    const std::uint8_t b = *at++;
    if (b == kQuery[matcher.matched]) {
      if (++matcher.matched == kQuery.size()) {
        ++count;
        matcher.matched = 0;
      }
    } else {
      matcher.matched = b == kEsc ? 1 : 0;
    }
  }
  return count;
}

std::expected<ReaderHandle, TerminalError> start_reader(pty::PtySession& session, Sink sink) {
  platform::ThreadStarts starts;
  return start_reader(session, std::move(sink), starts);
}

std::expected<ReaderHandle, TerminalError> start_reader(pty::PtySession& session, Sink sink,
                                                        platform::ThreadStarts& starts) {
  auto stream = session.take_reader();
  if (!stream) return std::unexpected(stream.error());
  return add_reader(std::move(*stream), session.writer_handle(), std::move(sink), starts);
}

ReaderHandle start_reader_thread(platform::UniqueFd stream, std::shared_ptr<pty::PtyWriter> writer,
                                 Sink sink) {
  platform::ThreadStarts starts;
  return add_reader(std::move(stream), std::move(writer), std::move(sink), starts);
}

}  // namespace mox::term::reader
