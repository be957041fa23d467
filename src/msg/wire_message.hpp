#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/io_error.hpp"

// The one frame a connection to an agent's listener carries, all integers
// 32-bit big-endian: N (the length of the rest), S (the sender id's length),
// the sender id, the body. The body's length is implied by N.
namespace mox::msg::wire_message {

// Whether N = 4 + S + B, and so S, fits in 32 bits.
bool fits(std::uint64_t sender_bytes, std::uint64_t body_bytes);

// S, the sender id and the body: everything after N. InvalidInput when the
// frame would not fit its length fields.
[[nodiscard]] platform::IoResult<std::string> encode_wire_message(std::string_view from,
                                                                  std::string_view body);

// N, then the encoded message, each written whole; TimedOut once `deadline`
// passes without room, so a peer that never reads cannot hold the writer.
[[nodiscard]] platform::IoResult<> write_wire_message(int fd, std::string_view from,
                                                      std::string_view body,
                                                      platform::fd_io::Clock::time_point deadline);

}  // namespace mox::msg::wire_message
