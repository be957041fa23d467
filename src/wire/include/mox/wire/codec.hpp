#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/wire/frame.hpp"

// Length-prefixed frames over a blocking byte stream (a socket or a pipe): a
// u32 big-endian body length, then the compact JSON text of one envelope.
// The codec does not lock: whoever shares a stream between writers holds one
// lock across the whole of write_frame so frames never interleave.
namespace mox::wire::codec {

// The largest body read or written (16 MiB); one byte more is refused.
inline constexpr std::uint32_t MAX_FRAME_LEN = 16777216;

// The body length a frame's first four bytes declare.
std::uint32_t decode_length(std::span<const std::uint8_t, 4> head);

// What one read of a frame may take: the largest body, and the time by which
// the whole frame must have come (time_point::max(): no limit).
struct ReadLimits {
  std::uint32_t max_len = MAX_FRAME_LEN;
  platform::fd_io::Clock::time_point deadline = platform::fd_io::Clock::time_point::max();
};

// Reads the next envelope. The declared length is checked before anything is
// allocated or read; after a refused length the body stays unread. The body
// grows as its bytes arrive, so a length declared and never sent holds no
// memory. A stream that ends anywhere in a frame, also cleanly between two
// frames, gives an unexpected-end-of-file error; a frame not whole by the
// deadline, a time-out.
[[nodiscard]] platform::IoResult<frame::Envelope> read_frame(int fd, const ReadLimits& limits = {});

// A whole frame at the front of bytes read ahead.
struct Buffered {
  frame::Envelope envelope;
  std::size_t size = 0;  // the bytes it took, its length included
};

// The first frame of `bytes` once it is whole there; none until then. A
// declared length above `max_len` is refused as read_frame refuses it, as
// soon as the length has come.
[[nodiscard]] platform::IoResult<std::optional<Buffered>> buffered_frame(
    std::string_view bytes, std::uint32_t max_len = MAX_FRAME_LEN);

// The envelope of one frame's body (the JSON text after the length); a text
// that is not one is invalid data.
[[nodiscard]] platform::IoResult<frame::Envelope> decode_body(std::string_view body);

// The bytes of one frame: the 4 length bytes, then the compact body. An
// over-long body is refused with "frame too large: {} bytes".
[[nodiscard]] platform::IoResult<std::string> encode_frame(const frame::Envelope& envelope);

// Writes one frame: the body is built whole first; an over-long body is
// refused and nothing is written.
[[nodiscard]] platform::IoResult<> write_frame(int fd, const frame::Envelope& envelope);

}  // namespace mox::wire::codec
