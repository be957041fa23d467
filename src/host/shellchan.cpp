/*
 * Delivers a shell's spooled messages into its broker session and reports how many were applied.
 * deliver_spool reads the rows first, then connects, finds the session by its endpoint name and
 * attaches to it. Each row then goes through uncarried, deliver_row and mark_delivered before the
 * next one is sent, so at most one message is awaiting its acknowledgement. The first failure ends
 * the flush with a text, and rows already marked stay marked.
 */
#include "shellchan.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "mox/brain/brain.hpp"
#include "mox/launcher/daemon_start.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/store/perch.hpp"
#include "mox/store/spool.hpp"
#include "mox/wire/ipcname.hpp"
#include "mox/wire/msg_session.hpp"
#include "mox/wire/transport.hpp"
#include "shellhost.hpp"

namespace mox::host::shellchan {

namespace spool = store::spool;
using Clock = std::chrono::steady_clock;
using platform::IoResult;

namespace {

using Result = std::expected<std::size_t, std::string>;

// Gives the bare error, which converts to each of the expected types returned here, whatever their
// value type.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A shell that never acknowledges must not hold the close behind it: each
// event is awaited only until the deadline. An event the client holds comes
// without a read; otherwise frames are read straight from the socket, so a
// readable socket means the next frame has begun, and the receive time-out
// keeps a frame stalled halfway from holding the call either.
[[nodiscard]] IoResult<bool> readable_before(int fd, Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  // A deadline already reached counts as not readable, so no zero or negative wait is passed on.
  if (left.count() <= 0) return false;
  return platform::fd_io::wait_readable(fd, left);
}

std::optional<std::uint64_t> find_session(const std::vector<wire::msg::SessionInfo>& sessions,
                                          std::string_view endpoint) {
  for (const auto& session : sessions)
    if (session.endpoint == endpoint) return session.session_id;
  return std::nullopt;
}

// Sends one row and waits for its own "applied"; none when the bound passed.
[[nodiscard]] std::expected<bool, std::string> deliver_row(brain::BrainClient& client, int fd,
                                                           const spool::SpoolMessage& row,
                                                           std::chrono::milliseconds bound) {
  // The line feed ends the line in the shell; uncarried has made sure that the body holds none of
  // its own and that both fit in one frame.
  std::vector<std::uint8_t> line(row.body.begin(), row.body.end());
  line.push_back('\n');
  // The row id doubles as the operation id, which is how the matching "applied" is recognised
  // below.
  if (auto sent = client.input_acked(static_cast<std::uint64_t>(row.id), line); !sent)
    return fail(fmt::format("send row {}: {}", row.id, sent.error().to_string()));
  // Set once per row and not renewed by other events, so a shell that keeps producing output
  // cannot stretch the wait.
  const auto deadline = Clock::now() + bound;
  while (true) {
    if (client.held_events() == 0) {
      auto readable = readable_before(fd, deadline);
      if (!readable) return fail(fmt::format("read: {}", readable.error().to_string()));
      // False means the time ran out, which the caller words as its own error; a broken read is an
      // error straight away.
      if (!*readable) return false;
    }
    auto event = client.recv_event();
    if (!event) return fail(fmt::format("read: {}", event.error().to_string()));
    if (event->is<brain::BrainEvent::Exit>()) return fail("shell binary exited mid-delivery");
    if (const auto* error = event->get<brain::BrainEvent::Error>())
      return fail(fmt::format("broker error: {}", error->message));
    // An "applied" for another id, like any other event not handled above, is dropped and the loop
    // reads on.
    if (const auto* applied = event->get<brain::BrainEvent::Applied>();
        applied && applied->payload.op_id == static_cast<std::uint64_t>(row.id))
      return true;
  }
}

// The undelivered rows, with each row that cannot be read set aside first.
[[nodiscard]] std::expected<std::vector<spool::SpoolMessage>, std::string> readable_rows(
    const fs::path& folder) {
  // Each decode failure names one row; that row is set aside and the spool is read again, until a
  // read succeeds or fails for another reason.
  while (true) {
    auto rows = spool::drain(folder);
    if (rows) return std::move(*rows);
    const auto* undecodable = std::get_if<store::DbError::Decode>(&rows.error().kind);
    // Without a row id there is nothing to set aside, and trying again would meet the same error,
    // so the flush stops.
    if (!undecodable || !undecodable->row)
      return fail(fmt::format("peek spool: {}", rows.error().to_string()));
    const std::string why = fmt::format("unreadable: {}", rows.error().to_string());
    if (auto aside = spool::set_aside(folder, *undecodable->row, why); !aside)
      return fail(fmt::format("peek spool: {}", aside.error().to_string()));
  }
}

}  // namespace

std::optional<std::string> uncarried(std::string_view body) {
  if (body.find('\n') != std::string_view::npos)
    return std::string("a line feed inside the body would end its line early");
  // The test is >= because the line feed needs one byte: if the limit were 100, a body of 99 would
  // fit and one of 100 would not.
  if (body.size() >= wire::msg::kMaxInputBytes)
    return fmt::format("a body of {} bytes does not fit in one frame (at most {})", body.size(),
                       wire::msg::kMaxInputBytes - 1);
  return std::nullopt;
}

Result flush_shell(const store::Home& home, const fs::path& base, std::string_view owner,
                   std::string_view shell) {
  // Must come before the delivery, which connects to the daemon's pipe and does not start anything
  // itself.
  if (auto running = launcher::daemon::ensure_daemon(home); !running)
    return fail(fmt::format("daemon start: {}", running.error().to_string()));
  return deliver_spool(wire::ipcname::broker_pipe_name(home.root().string()), base, owner, shell);
}

Result deliver_spool(std::string_view pipe_name, const fs::path& base, std::string_view owner,
                     std::string_view shell, std::chrono::milliseconds applied_bound) {
  const fs::path folder = store::perch::shell_dir(base, owner, shell);
  auto rows = readable_rows(folder);
  if (!rows) return fail(std::move(rows.error()));
  // An empty spool ends here with 0, before any connection, so it succeeds even when the shell is
  // offline.
  if (rows->empty()) return 0;
  const std::string endpoint = shellhost::shell_endpoint(owner, shell);

  auto stream = wire::transport::connect(pipe_name);
  if (!stream) return fail(fmt::format("broker connect: {}", stream.error().to_string()));
  // Read before the stream is moved into the client, because the waits in deliver_row need the
  // descriptor. It is only borrowed and must not be closed here.
  const int fd = stream->fd();
  // Set before the client is built, so the receive bound also covers the replies read while
  // connecting, listing sessions and attaching.
  if (auto bounded =
          platform::fd_io::bound_transfers(fd, platform::fd_io::Transfers::Receives, applied_bound);
      !bounded)
    return fail(fmt::format("broker connect: {}", bounded.error().to_string()));
  auto client = brain::BrainClient::over_stream(std::move(*stream), brain::now_ms());
  if (!client) return fail(fmt::format("broker connect: {}", client.error().to_string()));

  auto sessions = client->sessions();
  if (!sessions) return fail(fmt::format("sessions: {}", sessions.error().to_string()));
  const auto session = find_session(*sessions, endpoint);
  // The rows stay in the spool for a later flush, as nothing has been sent or marked yet.
  if (!session) return fail(fmt::format("no broker session for {} (shell offline?)", endpoint));
  if (auto attached = client->attach(*session, 0); !attached)
    return fail(fmt::format("attach: {}", attached.error().to_string()));

  std::size_t delivered = 0;
  for (const auto& row : *rows) {
    if (const auto why = uncarried(row.body)) {
      if (auto aside = spool::set_aside(folder, row.id, *why); !aside)
        return fail(fmt::format("set aside row {}: {}", row.id, aside.error().to_string()));
      // A row set aside is not counted: three rows with one refused give 2.
      continue;
    }
    // The bound applies to each row afresh: with 10000 ms, three slow rows may together take close
    // to 30 seconds.
    auto acked = deliver_row(*client, fd, row, applied_bound);
    if (!acked) return fail(std::move(acked.error()));
    if (!*acked)
      return fail(
          fmt::format("row {}: no \"applied\" within {} ms", row.id, applied_bound.count()));
    // Marked one id at a time, right after its "applied", so a failure at the third row leaves the
    // first two delivered and they are not sent again.
    const std::array ids{row.id};
    if (auto marked = spool::mark_delivered(folder, ids); !marked)
      return fail(fmt::format("mark delivered: {}", marked.error().to_string()));
    ++delivered;
  }
  return delivered;
}

}  // namespace mox::host::shellchan
