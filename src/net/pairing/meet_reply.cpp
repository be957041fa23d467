/*
 * Checks and decodes the two parts of a probe's reply and words the meet's errors: reply_length
 * takes the first four bytes, and decode_addr the body of that length.
 */
#include "meet_reply.hpp"

#include <fmt/format.h>

#include <string_view>

#include "mox/platform/big_endian.hpp"

namespace mox::net::meet {

std::string MeetError::to_string() const {
  return kind == Kind::Endpoint ? fmt::format("rendezvous meet: {}", text)
                                : fmt::format("rendezvous meet protocol error: {}", text);
}

MeetResult<std::uint32_t> reply_length(std::span<const std::uint8_t, 4> bytes) {
  const auto n = static_cast<std::uint32_t>(platform::big_endian::read(bytes));
  // 4096 passes and 4097 is refused. 0 passes too and leaves decode_addr an empty text to judge.
  if (n > kMaxReply)
    return std::unexpected(MeetError::protocol(fmt::format("meet reply too large: {}", n)));
  return n;
}

MeetResult<endpoint::PeerAddr> decode_addr(std::span<const std::uint8_t> body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto addr = endpoint::peer_addr_from_text(text);
  if (!addr)
    return std::unexpected(MeetError::protocol(fmt::format("decode addr: {}", addr.error())));
  return std::move(*addr);
}

}  // namespace mox::net::meet
