#include "mox/wire/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "mox/platform/local_socket.hpp"

namespace mox::wire::codec {
namespace {

using platform::io_fail;
using platform::IoError;
using platform::IoErrorKind;

std::unexpected<IoError> too_large(std::uint64_t len) {
  return io_fail(IoErrorKind::InvalidData, fmt::format("frame too large: {} bytes", len));
}

}  // namespace

IoResult<> read_exact(int fd, std::span<std::uint8_t> buf) {
  return platform::local_socket::read_exact(fd, std::as_writable_bytes(buf));
}

IoResult<> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return platform::local_socket::write_all(fd, std::as_bytes(bytes));
}

IoResult<frame::Envelope> read_frame(int fd) {
  std::array<std::uint8_t, 4> head{};
  if (auto r = read_exact(fd, head); !r) return std::unexpected(std::move(r.error()));
  const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (len > MAX_FRAME_LEN) return too_large(len);

  std::string body(len, '\0');
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
  if (auto r = read_exact(fd, bytes); !r) return std::unexpected(std::move(r.error()));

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
  const auto all = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // The length, then the body; nothing is buffered in the process, so there
  // is nothing to flush.
  if (auto r = write_all(fd, all.first(4)); !r) return r;
  return write_all(fd, all.subspan(4));
}

}  // namespace mox::wire::codec
