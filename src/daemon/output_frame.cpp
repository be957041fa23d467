/*
 * Builds "output" frames straight from terminal bytes: the bytes become Base64, which is placed
 * between a fixed JSON head and tail behind the 4-byte length. A chunk prepared once keeps both
 * its raw bytes and its Base64, and the overload that takes text can frame that Base64 without
 * encoding again.
 */
#include "mox/daemon/output_frame.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "mox/daemon/codec.hpp"
#include "mox/daemon/frame.hpp"
#include "mox/daemon/msg_kinds.hpp"
#include "mox/platform/fatal.hpp"

namespace mox::daemon::broker {
namespace {

// Whole groups of three bytes, so each block encodes without padding.
constexpr std::size_t kEncodeBlock = 3 * 16384;

}  // namespace

std::string encode_b64_fast(std::span<const std::uint8_t> bytes) {
  // Four characters for each group of three bytes begun, and one for the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 2 * 4 + 1 = 9. The resize at the end drops the NUL.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  while (!bytes.empty()) {
    // A full block of 49152 bytes gives 65536 characters with no "=", so only the last block can
    // be padded. The next block overwrites the NUL of the one before.
    const std::size_t n = std::min(bytes.size(), kEncodeBlock);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), bytes.data(), static_cast<int>(n)));
    bytes = bytes.subspan(n);
  }
  out.resize(written);
  return out;
}

PreparedChunk prepare_chunk(std::span<const std::uint8_t> bytes) {
  return PreparedChunk{std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()),
                       encode_b64_fast(bytes)};
}

// The text goes into the JSON unescaped, so `b64` must be plain Base64.
FrameBytes encode_output_frame(std::uint64_t session_id, std::uint64_t seq, std::string_view b64) {
  fmt::memory_buffer head;
  fmt::format_to(std::back_inserter(head), R"({{"protocol_version":{},"kind":"{}","payload":{{"session_id":{},"seq":{},"data_b64":")",
                 frame::PROTOCOL_VERSION, msg::kind::output, session_id, seq);
  constexpr std::string_view tail = R"("}})";
  const std::size_t body = head.size() + b64.size() + tail.size();
  if (body > codec::MAX_FRAME_LEN) platform::fatal(fmt::format("output frame too large: {} bytes", body));
  std::string out;
  out.reserve(4 + body);
  // The prefix counts the body without its own 4 bytes: a body of 300 gives 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((body >> shift) & 0xFF);
  out.append(head.data(), head.size());
  out.append(b64);
  out.append(tail);
  return std::make_shared<const std::string>(std::move(out));
}

FrameBytes encode_output_frame(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  return encode_output_frame(session_id, seq, encode_b64_fast(bytes));
}

}  // namespace mox::daemon::broker
