#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "mox/net/peer_addr.hpp"

// The meet's error, and the seed holder's reply to a probe: a big-endian
// length, then the JSON of the address where it takes the ceremony.
namespace mox::net::meet {

// The largest reply body; a longer one is refused before it is read.
inline constexpr std::uint32_t kMaxReply = 4096;
inline constexpr std::uint8_t kProbeByte = 0x01;

struct MeetError {
  enum class Kind { Endpoint, Protocol };
  Kind kind = Kind::Protocol;
  std::string text;  // Endpoint: the endpoint error's display text

  static MeetError endpoint(std::string error_text) {
    return {Kind::Endpoint, std::move(error_text)};
  }
  static MeetError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  // "rendezvous meet: {}", "rendezvous meet protocol error: {}".
  std::string to_string() const;
  friend bool operator==(const MeetError&, const MeetError&) = default;
};

template <class T>
using MeetResult = std::expected<T, MeetError>;

// The reply's big-endian length, refused above kMaxReply.
[[nodiscard]] MeetResult<std::uint32_t> reply_length(std::span<const std::uint8_t, 4> bytes);
// The reply body as the JSON of an address.
[[nodiscard]] MeetResult<endpoint::PeerAddr> decode_addr(std::span<const std::uint8_t> body);

}  // namespace mox::net::meet
