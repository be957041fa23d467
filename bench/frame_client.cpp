/*
 * Reads length-prefixed frames into one reused buffer and hands out views of their bodies, whose
 * fields are picked by text search instead of a JSON parse. next_body takes frames put aside in
 * held_ first, then the stream; next_of and reply_of loop over it through find, one dropping the
 * frames passed, the other keeping them. The unread bytes lie from begin_ to end_, and fill may
 * move them, so a body must be used or copied before the next read.
 */
#include "frame_client.hpp"

#include <charconv>
#include <cstring>

#include "mox/platform/base64.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/transport.hpp"

namespace mox::bench {
namespace {

constexpr std::size_t kReadSize = 1 << 20;

}  // namespace

FrameClient::FrameClient(const std::string& pipe) : buffer_(2 * kReadSize) {
  auto stream = wire::transport::connect(pipe);
  if (!stream) platform::fatal("bench: connect: " + stream.error().message);
  stream_.emplace(std::move(*stream));
  if (auto hello = wire::transport::send_hello(stream_->fd(), wire::frame::Role::Brain); !hello)
    platform::fatal("bench: hello: " + hello.error().message);
}

void FrameClient::send(std::string kind, record::json::Value payload) {
  auto written = wire::codec::write_frame(
      stream_->fd(), wire::frame::Envelope::make(std::move(kind), std::move(payload)));
  if (!written) platform::fatal("bench: send: " + written.error().message);
}

void FrameClient::close() { stream_.reset(); }

// Makes at least `wanted` unread bytes lie in one piece from begin_. On false, what has arrived
// stays in the buffer, so a later call goes on from there. `timeout` bounds each wait, not the
// whole call.
bool FrameClient::fill(std::size_t wanted, std::chrono::milliseconds timeout) {
  if (end_ - begin_ >= wanted) return true;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Leaves more than kReadSize free while bytes are missing, so no read gets an empty span; the
  // starting 2 MiB serve for `wanted` up to 1 MiB.
  if (buffer_.size() < wanted + kReadSize) buffer_.resize(wanted + kReadSize);
  // Read first and wait only when nothing is there, as a busy brain would.
  while (end_ < wanted) {
    auto n = platform::fd_io::read_now(stream_->fd(),
                                       std::as_writable_bytes(std::span(buffer_)).subspan(end_));
    if (n && *n > 0) {
      end_ += *n;
      continue;
    }
    // A read of 0 bytes is the end of the stream; only would-block leads to waiting.
    if (n || !platform::fd_io::would_block(n.error())) return false;
    if (!platform::fd_io::wait_readable(stream_->fd(), timeout).value_or(false)) return false;
  }
  return true;
}

std::optional<std::string_view> FrameClient::next_body(std::chrono::milliseconds timeout) {
  if (!held_.empty()) {
    // Moved into a member so that the view outlives the queue entry.
    handed_ = std::move(held_.front());
    held_.pop_front();
    return handed_;
  }
  if (!stream_ || !fill(4, timeout)) return std::nullopt;
  const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
  // The length is big-endian: 00 00 01 02 gives 258. Unsigned bytes keep values from 128 up from
  // turning negative.
  const std::size_t len = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                          (std::size_t{head[2]} << 8) | std::size_t{head[3]};
  if (!fill(4 + len, timeout)) return std::nullopt;
  // Taken only now: the second fill may have moved the frame, which leaves `head` stale.
  const std::string_view body(buffer_.data() + begin_ + 4, len);
  begin_ += 4 + len;
  return body;
}

std::optional<std::string_view> FrameClient::find(std::string_view kind,
                                                  std::chrono::milliseconds timeout,
                                                  std::deque<std::string>* passed) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto body = next_body(left);
    if (!body) return std::nullopt;
    if (kind_of(*body) == kind) return body;
    if (kind_of(*body) == "error") platform::fatal("bench: broker error: " + std::string(*body));
    if (passed) passed->emplace_back(*body);
  }
}

std::optional<std::string_view> FrameClient::next_of(std::string_view kind,
                                                     std::chrono::milliseconds timeout) {
  return find(kind, timeout, nullptr);
}

std::optional<std::string_view> FrameClient::reply_of(std::string_view kind,
                                                      std::chrono::milliseconds timeout) {
  std::deque<std::string> before;
  // find takes from the front of held_, so `before` precedes what remains there: with A, B, C held
  // and B sought, A goes back before C.
  auto reply = find(kind, timeout, &before);
  // What came first is read first, before anything still held.
  held_.insert(held_.begin(), std::make_move_iterator(before.begin()),
               std::make_move_iterator(before.end()));
  return reply;
}

std::string_view kind_of(std::string_view body) { return text_field(body, "kind"); }

// Gives nothing for a missing key, a quoted or negative number, or one past 64 bits.
std::optional<std::uint64_t> u64_field(std::string_view body, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  const std::size_t at = body.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const char* first = body.data() + at + key.size();
  const auto [ptr, ec] = std::from_chars(first, body.data() + body.size(), value);
  if (ec != std::errc() || ptr == first) return std::nullopt;
  return value;
}

// Takes the first match of the key and stops at the next quote, so it needs a body without spaces
// after colons and a value without escaped quotes. A missing field and an empty value both give an
// empty view.
std::string_view text_field(std::string_view body, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const std::size_t at = body.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + key.size();
  const std::size_t stop = body.find('"', start);
  if (stop == std::string_view::npos) return {};
  return body.substr(start, stop - start);
}

// Needs padded text, its length a multiple of four: "TQ==" gives 4 / 4 * 3 - 2 = 1.
std::size_t b64_decoded_size(std::string_view text) {
  std::size_t pads = 0;
  if (!text.empty() && text.back() == '=') ++pads;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pads;
  return text.size() / 4 * 3 - pads;
}

msg::SpawnReq spawn_request(std::string program, std::vector<std::string> args) {
  msg::SpawnReq req;
  req.program = std::move(program);
  req.args = std::move(args);
  req.rows = 24;
  req.cols = 80;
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

msg::InputReq input_request(std::uint64_t session, std::string_view text) {
  msg::InputReq req;
  req.session_id = session;
  req.data_b64 = platform::base64::encode(text);
  return req;
}

std::uint64_t spawn_session(FrameClient& client, const std::string& program,
                            std::vector<std::string> args) {
  client.send_record("spawn", spawn_request(program, std::move(args)));
  // Output that came ahead of the reply stays queued for next_body.
  auto spawned = client.reply_of("spawned");
  if (!spawned) platform::fatal("bench: no spawned");
  return *u64_field(*spawned, "session_id");
}

}  // namespace mox::bench
