#include "mox/wire/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "mox/platform/fd_io.hpp"

namespace mox::wire::codec {
namespace {

namespace fd_io = platform::fd_io;
using platform::io_fail;
using platform::IoError;
using platform::IoErrorKind;

std::unexpected<IoError> too_large(std::uint64_t len) {
  return io_fail(IoErrorKind::InvalidData, fmt::format("frame too large: {} bytes", len));
}

}  // namespace

std::uint32_t decode_length(std::span<const std::uint8_t, 4> head) {
  return (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
         (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
}

IoResult<frame::Envelope> read_frame(int fd) {
  std::array<std::uint8_t, 4> head{};
  if (auto r = fd_io::read_exact(fd, std::as_writable_bytes(std::span(head))); !r)
    return std::unexpected(std::move(r.error()));
  const std::uint32_t len = decode_length(head);
  if (len > MAX_FRAME_LEN) return too_large(len);

  std::string body(len, '\0');
  if (auto r = fd_io::read_exact(fd, std::as_writable_bytes(std::span(body))); !r)
    return std::unexpected(std::move(r.error()));
  return decode_body(body);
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
  if (body.size() > MAX_FRAME_LEN) return too_large(body.size());
  const auto len = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xFF);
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
