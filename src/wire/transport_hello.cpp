/*
 * Sends a hello as the payload of one envelope frame and, on the other side, reads one frame and
 * decides whether it is an acceptable hello from the expected role.
 */
#include "mox/wire/transport_hello.hpp"

#include "mox/platform/debug_quote.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/msg_kinds.hpp"

namespace mox::wire::transport {

using platform::io_fail;
using platform::IoErrorKind;
using platform::IoResult;

// Checks the kind before reading the payload, so a frame of another kind is named as such whatever
// it carries. Each refusal here is InvalidData.
IoResult<frame::Hello> check_hello(const frame::Envelope& envelope, frame::Role expected) {
  if (envelope.kind != msg::kind::hello)
    return io_fail(IoErrorKind::InvalidData,
                   "expected hello frame, got kind " + platform::debug_quote(envelope.kind));
  auto hello = record::read<frame::Hello>(envelope.payload);
  if (!hello) return io_fail(IoErrorKind::InvalidData, std::move(hello.error().message));
  if (auto ok = hello->check(expected); !ok)
    return io_fail(IoErrorKind::InvalidData, ok.error().to_string());
  return *hello;
}

IoResult<frame::Hello> accept_hello(int fd, frame::Role expected,
                                    platform::fd_io::Clock::time_point deadline) {
  auto envelope = codec::read_frame(fd, {.max_len = kMaxHelloLen, .deadline = deadline});
  // Passed on unchanged, so a caller can still tell a timeout or a closed peer from a bad hello.
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return check_hello(*envelope, expected);
}

IoResult<> send_hello(int fd, frame::Role role) {
  return codec::write_frame(fd, frame::Envelope::make(std::string(msg::kind::hello),
                                                      record::to_json(frame::Hello::make(role))));
}

}  // namespace mox::wire::transport
