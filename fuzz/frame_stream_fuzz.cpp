// The frame reader over a stream of frames: each frame read writes back to
// the same frame, and a stream that ends anywhere, also between two frames,
// ends in an unexpected end of file or a refused frame, never anything else.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "mox/record/record.hpp"
#include "mox/wire/codec.hpp"
#include "stream_fd.hpp"

namespace {

using namespace mox;
namespace codec = wire::codec;

std::string body_of(const wire::frame::Envelope& envelope) {
  auto bytes = codec::encode_frame(envelope);
  fuzz::check(bytes.has_value(), "a frame read encodes");
  return bytes->substr(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fd = fuzz::stream_of(fuzz::as_text(data, size));
  std::string rewritten;
  std::size_t frames = 0;
  for (;;) {
    auto envelope = codec::read_frame(fd.get());
    if (!envelope) {
      const auto kind = envelope.error().kind;
      fuzz::check(kind == platform::IoErrorKind::UnexpectedEof ||
                      kind == platform::IoErrorKind::InvalidData,
                  "a stream ends in end of file or invalid data");
      break;
    }
    ++frames;
    const std::string body = body_of(*envelope);
    auto again = codec::decode_body(body);
    fuzz::check(again.has_value(), "a frame written reads back");
    fuzz::check(record::to_json(*again) == record::to_json(*envelope),
                "a frame written reads back equal");
    fuzz::check(body_of(*again) == body, "write, read, write gives the same body");
    rewritten += *codec::encode_frame(*envelope);
  }

  // The frames written back form a stream that reads as the same frames.
  const auto copy = fuzz::stream_of(rewritten);
  for (std::size_t i = 0; i < frames; ++i)
    fuzz::check(codec::read_frame(copy.get()).has_value(), "a written stream reads back");
  auto end = codec::read_frame(copy.get());
  fuzz::check(!end && end.error().kind == platform::IoErrorKind::UnexpectedEof,
              "a written stream ends after its frames");
  return 0;
}
