/*
 * Copies output chunks and writes their wire frames: a four-byte length, a JSON head, the base64
 * text and a closing tail. The sizes are worked out first, so the string is sized once and filled
 * from front to back.
 */
#include "output_frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mox/platform/base64.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/frame.hpp"
#include "mox/wire/msg_kinds.hpp"

namespace mox::broker {

namespace frame = wire::frame;
namespace codec = wire::codec;
namespace msg = wire::msg;

Chunk copy_chunk(std::span<const std::uint8_t> bytes) {
  return std::make_shared<const ChunkBytes>(bytes);
}

FrameBytes encode_output_frame(std::uint64_t session_id, std::uint64_t seq,
                               std::span<const std::uint8_t> bytes) {
  fmt::memory_buffer head;
  fmt::format_to(
      std::back_inserter(head),
      R"({{"protocol_version":{},"kind":"{}","payload":{{"session_id":{},"seq":{},"data_b64":")",
      frame::PROTOCOL_VERSION, msg::kind::output, session_id, seq);
  // Closes the data string, the payload and the envelope; it is copied rather than formatted, so
  // its braces are not doubled.
  constexpr std::string_view tail = R"("}})";
  const std::size_t text = platform::base64::encoded_size(bytes.size());
  const std::size_t body = head.size() + text + tail.size();
  if (body > codec::MAX_FRAME_LEN)
    platform::fatal(fmt::format("output frame too large: {} bytes", body));
  // The text is encoded in place, in one pass, rather than copied in.
  std::string out;
  out.resize_and_overwrite(4 + body, [&](char* data, std::size_t) {
    // The length goes highest byte first and leaves out its own four bytes: a body of 300 is
    // written as 0, 0, 1, 44.
    for (std::size_t i = 0; i < 4; ++i) data[i] = static_cast<char>((body >> (24 - 8 * i)) & 0xFF);
    char* at = std::copy(head.begin(), head.end(), data + 4);
    at = platform::base64::encode_into(at, bytes);
    std::copy(tail.begin(), tail.end(), at);
    return 4 + body;
  });
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace mox::broker
