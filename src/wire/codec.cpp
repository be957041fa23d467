/*
 * Turns envelopes into length-prefixed bytes and back, either on a descriptor or in bytes already
 * held in memory. Both reading paths pass the length through checked_length and the text through
 * decode_body, so they refuse the same input with the same errors. Writing goes through
 * encode_frame, which checks the size before the first byte leaves. No state is kept between
 * calls.
 */
#include "mox/wire/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "mox/platform/big_endian.hpp"
#include "mox/platform/fd_io.hpp"

namespace mox::wire::codec {
using platform::IoResult;
namespace {

namespace fd_io = platform::fd_io;
using platform::io_fail;
using platform::IoError;
using platform::IoErrorKind;

// The room a body is given first.
constexpr std::size_t kBodyStep = 64 * 1024;

std::unexpected<IoError> too_large(std::uint64_t len) {
  return io_fail(IoErrorKind::InvalidData, fmt::format("frame too large: {} bytes", len));
}

[[nodiscard]] IoResult<std::uint32_t> checked_length(std::span<const std::uint8_t, 4> head,
                                                     std::uint32_t max_len) {
  const std::uint32_t len = decode_length(head);
  // The lower limit wins, so a max_len of 20,000,000 still refuses 16,777,217. A length equal to
  // the limit passes.
  if (len > std::min(max_len, MAX_FRAME_LEN)) return too_large(len);
  return len;
}

// One read may bring fewer bytes than asked, hence the loop. The deadline is a fixed point in
// time, so slow small reads do not extend it.
[[nodiscard]] IoResult<> fill(int fd, std::span<std::byte> buffer,
                              fd_io::Clock::time_point deadline) {
  while (!buffer.empty()) {
    auto n = fd_io::read_some_until(fd, buffer, deadline);
    if (!n) return std::unexpected(std::move(n.error()));
    // Zero bytes for a non-empty buffer means the stream ended; without this test the loop would
    // never finish.
    if (*n == 0) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    buffer = buffer.subspan(*n);
  }
  return {};
}

// Given room as its bytes arrive, doubling, so a declared length holds no more
// memory than twice what the peer has really sent.
[[nodiscard]] IoResult<std::string> read_body(int fd, std::size_t len,
                                              fd_io::Clock::time_point deadline) {
  std::string body;
  while (body.size() < len) {
    const std::size_t filled = body.size();
    // A len of 200,000 grows as 65,536, 131,072, 200,000. The max gives the first turn its room,
    // when filled * 2 is 0; the min keeps the read from running into the next frame.
    body.resize(std::min(len, std::max(kBodyStep, filled * 2)));
    // The span is made anew each turn because resize may move the string's storage.
    if (auto r = fill(fd, std::as_writable_bytes(std::span(body)).subspan(filled), deadline); !r)
      return std::unexpected(std::move(r.error()));
  }
  return body;
}

}  // namespace

std::uint32_t decode_length(std::span<const std::uint8_t, 4> head) {
  return static_cast<std::uint32_t>(platform::big_endian::read(head));
}

// After undecodable text the stream stands at the next frame, as the body was consumed; after a
// time-out it may stand inside one.
IoResult<frame::Envelope> read_frame(int fd, const ReadLimits& limits) {
  std::array<std::uint8_t, 4> head{};
  if (auto r = fill(fd, std::as_writable_bytes(std::span(head)), limits.deadline); !r)
    return std::unexpected(std::move(r.error()));
  const auto len = checked_length(head, limits.max_len);
  if (!len) return std::unexpected(std::move(len.error()));
  auto body = read_body(fd, *len, limits.deadline);
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_body(*body);
}

IoResult<std::optional<Buffered>> buffered_frame(std::string_view bytes, std::uint32_t max_len) {
  std::array<std::uint8_t, 4> head{};
  if (bytes.size() < head.size()) return std::nullopt;
  std::memcpy(head.data(), bytes.data(), head.size());
  const auto len = checked_length(head, max_len);
  if (!len) return std::unexpected(std::move(len.error()));
  // The earlier size test keeps this unsigned subtraction from wrapping. For a length of 10, 13
  // bytes give none and 14 give a frame of size 14.
  if (bytes.size() - head.size() < *len) return std::nullopt;
  auto envelope = decode_body(bytes.substr(head.size(), *len));
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return Buffered{std::move(*envelope), head.size() + *len};
}

IoResult<frame::Envelope> decode_body(std::string_view body) {
  // Read from the raw top-level entries, so a repeated envelope key is refused
  // rather than folded.
  auto doc = record::json::parse_document(body);
  if (!doc) return io_fail(IoErrorKind::InvalidData, std::move(doc.error().message));
  auto envelope = record::read<frame::Envelope>(*doc);
  if (!envelope) return io_fail(IoErrorKind::InvalidData, std::move(envelope.error().message));
  return std::move(*envelope);
}

IoResult<std::string> encode_frame(const frame::Envelope& envelope) {
  const std::string body = record::json::dump_compact(record::to_json(envelope));
  // Tested before the cast below, which would cut a size above 32 bits down to a wrong length.
  if (body.size() > MAX_FRAME_LEN) return too_large(body.size());
  const auto len = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  platform::big_endian::put_u32(out, len);
  out += body;
  return out;
}

IoResult<> write_frame(int fd, const frame::Envelope& envelope) {
  auto bytes = encode_frame(envelope);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto all = fd_io::bytes_of(*bytes);
  // The length, then the body; nothing is buffered in the process, so there
  // is nothing to flush.
  if (auto r = fd_io::write_all(fd, all.first(4)); !r) return r;
  return fd_io::write_all(fd, all.subspan(4));
}

}  // namespace mox::wire::codec
