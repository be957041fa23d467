/*
 * Builds a length-prefixed message in memory and writes it to a descriptor as one frame. The size
 * check comes before any byte is built or sent, so the narrowing casts to 32 bits lose nothing.
 */
#include "wire_message.hpp"

#include <fmt/format.h>

#include <limits>

#include "mox/platform/big_endian.hpp"

namespace mox::msg::wire_message {

namespace {

constexpr std::uint64_t kLengthFieldMax = std::numeric_limits<std::uint32_t>::max();

}  // namespace

bool fits(std::uint64_t sender_bytes, std::uint64_t body_bytes) {
  // Subtracting instead of adding keeps huge sizes from wrapping into range. The first test must
  // come first: a sender of kLengthFieldMax - 3 would make the second subtraction wrap and admit
  // any body.
  return sender_bytes <= kLengthFieldMax - 4 && body_bytes <= kLengthFieldMax - 4 - sender_bytes;
}

platform::IoResult<std::string> encode_wire_message(std::string_view from, std::string_view body) {
  if (!fits(from.size(), body.size()))
    return platform::io_fail(
        platform::IoErrorKind::InvalidInput,
        fmt::format("message too large for a frame: {} + {} bytes", from.size(), body.size()));
  std::string message;
  message.reserve(4 + from.size() + body.size());
  platform::big_endian::put_u32(message, static_cast<std::uint32_t>(from.size()));
  message.append(from);
  message.append(body);
  return message;
}

platform::IoResult<> write_wire_message(int fd, std::string_view from, std::string_view body,
                                        platform::fd_io::Clock::time_point deadline) {
  auto message = encode_wire_message(from, body);
  if (!message) return std::unexpected(std::move(message.error()));
  std::string total;
  // For "ab" and "xyz" this is 9: the 4 bytes of the sender's length, then 2 and 3.
  platform::big_endian::put_u32(total, static_cast<std::uint32_t>(message->size()));
  if (auto written =
          platform::fd_io::write_all_until(fd, platform::fd_io::bytes_of(total), deadline);
      !written)
    return written;
  return platform::fd_io::write_all_until(fd, platform::fd_io::bytes_of(*message), deadline);
}

}  // namespace mox::msg::wire_message
