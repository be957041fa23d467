/*
 * Drives one end of a framed connection: frames go out through the codec and come in through one
 * buffer, whose unread bytes lie between begin_ and end_. Frame reads pass through body_before,
 * which gives back the frames held by an earlier search and then has fill bring in a length and a
 * body. The two close checks call fill directly, as they care about bytes and not frames. Bodies
 * are views into client storage, so they must be used or copied before the next read. The free
 * functions scan bodies as text and compose requests.
 */
#include "mox/testkit/frame_client.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "mox/platform/base64.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/transport.hpp"

namespace mox::wire::client {
namespace {

namespace fd_io = platform::fd_io;

// Read in large pieces, as a brain that keeps up with a streaming session would.
constexpr std::size_t kReadSize = 1 << 20;

// What a write meets once the far end has closed the connection.
bool closed_by_far_end(const platform::IoError& error) {
  // A write to a closed connection can fail with either errno, so both count as the close.
  return error.os_errno == EPIPE || error.os_errno == ECONNRESET;
}

[[noreturn]] void send_failed(const std::string& kind, const platform::IoError& error) {
  platform::fatal("client: send " + kind + ": " + error.message);
}

platform::local_socket::Stream connected(std::string_view pipe) {
  auto stream = transport::connect(pipe);
  if (!stream) platform::fatal("client: connect: " + stream.error().message);
  return std::move(*stream);
}

}  // namespace

FrameClient::FrameClient(std::string_view pipe, frame::Role role,
                         std::chrono::milliseconds patience)
    : FrameClient(connected(pipe), patience) {
  hello(role);
}

FrameClient::FrameClient(platform::local_socket::Stream stream, std::chrono::milliseconds patience)
    : stream_(std::move(stream)), patience_(patience) {}

void FrameClient::hello(frame::Role role) {
  if (auto said = transport::send_hello(fd(), role); !said)
    platform::fatal("client: hello: " + said.error().message);
}

void FrameClient::send(const frame::Envelope& envelope) {
  if (auto written = codec::write_frame(fd(), envelope); !written)
    send_failed(envelope.kind, written.error());
}

void FrameClient::send(std::string kind, record::json::Value payload) {
  send(frame::Envelope::make(std::move(kind), std::move(payload)));
}

bool FrameClient::send_unless_closed(std::string kind, record::json::Value payload) {
  // The kind is moved into the envelope here, so the failure message has to take it from there.
  const auto envelope = frame::Envelope::make(std::move(kind), std::move(payload));
  auto written = codec::write_frame(fd(), envelope);
  if (!written && !closed_by_far_end(written.error())) send_failed(envelope.kind, written.error());
  return written.has_value();
}

void FrameClient::watch_dropped(std::function<void(std::string_view body)> watch) {
  watch_dropped_ = std::move(watch);
}

// The wait becomes one fixed point in time, so a search that passes many frames spends a single
// allowance instead of starting afresh with each frame.
FrameClient::Clock::time_point FrameClient::deadline_of(Timeout timeout) const {
  return Clock::now() + timeout.value_or(patience_);
}

// Bytes already buffered satisfy this without touching the socket or looking at the deadline.
bool FrameClient::fill(std::size_t wanted, Clock::time_point deadline) {
  if (end_ - begin_ >= wanted) return true;
  // Sliding the unread bytes to the front makes end_ equal to their count, which the loop below
  // relies on. With begin_ 10, end_ 13 and 4 wanted, three bytes move, end_ becomes 3 and one more
  // byte is enough. Views handed out earlier no longer hold after this.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The buffer only grows. The extra kReadSize means the room offered to a read is never empty, so
  // a read of zero bytes can only be the end of the stream, and one read may bring in several
  // frames.
  if (buffer_.size() < wanted + kReadSize) buffer_.resize(wanted + kReadSize);
  // Read first and wait only when nothing is there, as a busy brain would.
  while (end_ < wanted) {
    auto room = std::as_writable_bytes(std::span(buffer_)).subspan(end_);
    if (read_limit_ > 0) room = room.first(std::min(room.size(), read_limit_));
    auto n = fd_io::read_now(fd(), room);
    if (n && *n > 0) {
      end_ += *n;
      continue;
    }
    // Here n holds a value only if it is zero, the end of the stream. Of the errors, would_block
    // alone is worth waiting on.
    if (n || !fd_io::would_block(n.error())) return false;
    const auto now = Clock::now();
    // The deadline is looked at only after a read found nothing, so bytes that have already
    // arrived are taken even when the time is up. A failed wait counts as a time-out.
    if (now >= deadline || !fd_io::wait_readable(fd(), deadline - now).value_or(false))
      return false;
  }
  return true;
}

// Held frames come first, whatever the deadline. The front one is moved into handed_ so that the
// returned view outlives the pop.
std::optional<std::string_view> FrameClient::body_before(Clock::time_point deadline) {
  if (!held_.empty()) {
    handed_ = std::move(held_.front());
    held_.pop_front();
    return handed_;
  }
  if (!stream_ || !fill(4, deadline)) return std::nullopt;
  std::array<std::uint8_t, 4> head;
  std::memcpy(head.data(), buffer_.data() + begin_, head.size());
  const std::uint32_t length = codec::decode_length(head);
  // begin_ still points at the length, so after a time-out here a later call starts on the same
  // frame again. A length over the maximum is not skipped either.
  if (length > codec::MAX_FRAME_LEN || !fill(4 + length, deadline)) return std::nullopt;
  // Taken only after the second fill, which may have moved or reallocated the buffer.
  const std::string_view body(buffer_.data() + begin_ + 4, length);
  begin_ += 4 + length;
  return body;
}

// Passed frames gather in a local queue, because body_before serves held_ first and would hand a
// frame put there straight back. They are copied, since the next read ends their views, and they
// go back to held_ even when the search finds nothing.
std::optional<std::string_view> FrameClient::find(std::string_view kind, Clock::time_point deadline,
                                                  Passed passed) {
  std::deque<std::string> kept;
  std::optional<std::string_view> body;
  while ((body = body_before(deadline)) && kind_of(*body) != kind) {
    if (passed == Passed::Kept)
      kept.emplace_back(*body);
    else if (watch_dropped_)
      watch_dropped_(*body);
  }
  // What came first is read first, before anything still held.
  held_.insert(held_.begin(), std::make_move_iterator(kept.begin()),
               std::make_move_iterator(kept.end()));
  // Still valid after the insert, which touches neither the buffer nor handed_.
  return body;
}

std::optional<std::string_view> FrameClient::next_body(Timeout timeout) {
  return body_before(deadline_of(timeout));
}

std::optional<std::string_view> FrameClient::next_body_of(std::string_view kind, Timeout timeout,
                                                          Passed passed) {
  return find(kind, deadline_of(timeout), passed);
}

std::optional<frame::Envelope> FrameClient::next(Timeout timeout) {
  auto body = next_body(timeout);
  if (!body) return std::nullopt;
  // The frame is already consumed, so a body that fails to decode is lost to later reads.
  auto envelope = codec::decode_body(*body);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

std::optional<frame::Envelope> FrameClient::next_of(std::string_view kind, Timeout timeout,
                                                    Passed passed) {
  auto body = next_body_of(kind, timeout, passed);
  if (!body) return std::nullopt;
  auto envelope = codec::decode_body(*body);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// Other kinds met on the way are consumed without reaching the watcher. One frame strikes out
// every equal entry, so a kind listed twice needs to come only once, and an empty list succeeds at
// once.
bool FrameClient::saw_all(std::vector<std::string_view> kinds, Timeout timeout) {
  const auto deadline = deadline_of(timeout);
  while (!kinds.empty()) {
    auto body = body_before(deadline);
    if (!body) return false;
    std::erase(kinds, kind_of(*body));
  }
  return true;
}

bool FrameClient::closed_within(Timeout timeout) {
  const auto deadline = deadline_of(timeout);
  if (!held_.empty() || end_ > begin_) return false;
  // fill gives false for a close, a failed read and a time-out alike; the clock tells the last
  // from the others.
  return !fill(1, deadline) && Clock::now() < deadline;
}

bool FrameClient::ends_within(Timeout timeout) {
  const auto deadline = deadline_of(timeout);
  held_.clear();
  // Marks everything buffered as read. Frame borders do not matter here, so a frame cut off by the
  // close is passed over too.
  begin_ = end_;
  while (fill(1, deadline)) begin_ = end_;
  return Clock::now() < deadline;
}

std::string_view kind_of(std::string_view body) { return text_field(body, "kind"); }

namespace {

// Finds the first "name": in the text and parses what follows without decoding the body. In
// {"session_id":7,"pid":12} the parse for session_id stops at the comma and gives 7. A null, a
// quoted number, a space after the colon or a value out of range gives none.
template <class Number>
std::optional<Number> number_field(std::string_view body, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  const std::size_t at = body.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  Number value = 0;
  const char* first = body.data() + at + key.size();
  const auto [ptr, ec] = std::from_chars(first, body.data() + body.size(), value);
  if (ec != std::errc() || ptr == first) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> u64_field(std::string_view body, std::string_view name) {
  return number_field<std::uint64_t>(body, name);
}

std::optional<std::int64_t> i64_field(std::string_view body, std::string_view name) {
  return number_field<std::int64_t>(body, name);
}

// Escapes are not decoded and the text ends at the next quote, which suits kinds and base64. A
// missing field and an empty one both come back empty.
std::string_view text_field(std::string_view body, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const std::size_t at = body.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + key.size();
  const std::size_t stop = body.find('"', start);
  if (stop == std::string_view::npos) return {};
  return body.substr(start, stop - start);
}

msg::SpawnReq spawn_request(std::string program, std::vector<std::string> args,
                            std::string endpoint) {
  msg::SpawnReq req;
  req.program = std::move(program);
  req.args = std::move(args);
  req.rows = 24;
  req.cols = 80;
  req.endpoint = std::move(endpoint);
  return req;
}

msg::SubscribeReq subscribe_request(std::uint64_t session, std::uint64_t from_seq,
                                    net::AttachIntent intent) {
  msg::SubscribeReq req;
  req.session_id = session;
  req.from_seq = from_seq;
  req.intent = intent;
  return req;
}

msg::InputReq input_request(std::uint64_t session, std::string_view text,
                            std::optional<std::uint64_t> op_id) {
  msg::InputReq req;
  req.session_id = session;
  req.data_b64 = platform::base64::encode(text);
  req.op_id = op_id;
  return req;
}

std::optional<msg::Spawned> spawn_child(FrameClient& client, std::string program,
                                        std::vector<std::string> args, std::string endpoint,
                                        Timeout timeout) {
  return spawn_child(
      client, spawn_request(std::move(program), std::move(args), std::move(endpoint)), timeout);
}

std::optional<msg::Spawned> spawn_child(FrameClient& client, const msg::SpawnReq& request,
                                        Timeout timeout) {
  client.send_record(std::string(msg::kind::spawn), request);
  auto body = client.next_body_of(msg::kind::spawned, timeout, Passed::Kept);
  if (!body) return std::nullopt;
  // The session id is required, while a reply whose pid is missing or null still succeeds with no
  // pid.
  auto session_id = u64_field(*body, "session_id");
  if (!session_id) return std::nullopt;
  const auto pid = u64_field(*body, "pid");
  return msg::Spawned{
      *session_id,
      pid ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*pid)) : std::nullopt};
}

std::optional<std::uint64_t> spawn(FrameClient& client, std::string program,
                                   std::vector<std::string> args, std::string endpoint) {
  auto spawned = spawn_child(client, std::move(program), std::move(args), std::move(endpoint));
  if (!spawned) return std::nullopt;
  return spawned->session_id;
}

}  // namespace mox::wire::client
