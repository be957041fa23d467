/*
 * Talks to the daemon's pipes as a client. The connect functions all lead to connect_as_brain,
 * which opens the stream and sends the hello. On top of that, probe exchanges a ping for a pong
 * under a time bound, while both send_clear functions pass their notice to send_notice, which
 * writes one envelope and reads nothing back.
 */
#include "mox/launcher/pipe_clients.hpp"

#include "mox/platform/fd_io.hpp"
#include "mox/record/record.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/msg_hub.hpp"
#include "mox/wire/msg_kinds.hpp"
#include "mox/wire/transport.hpp"

namespace mox::launcher {

namespace {

using platform::IoErrorKind;
using platform::IoResult;
using platform::local_socket::Stream;
namespace msg = wire::msg;

[[nodiscard]] IoResult<Stream> connect_as_brain(std::string_view pipe_name,
                                                const platform::local_socket::SocketDir& dir) {
  auto stream = wire::transport::connect(pipe_name, dir);
  if (!stream) return stream;
  // The stream is handed out only once the hello is written, so a caller can send its first frame
  // at once; if the hello fails, the stream is dropped here.
  if (auto hello = wire::transport::send_hello(stream->fd(), wire::frame::Role::Brain); !hello)
    return std::unexpected(std::move(hello.error()));
  return stream;
}

platform::IoError as_time_out(platform::IoError error) {
  // A bounded transfer that runs out of time surfaces as would-block, which would tell a caller of
  // the probe little; other errors pass through unchanged.
  if (platform::fd_io::would_block(error))
    return platform::IoError{IoErrorKind::TimedOut, "seed probe: no answer in time"};
  return error;
}

template <class Notice>
[[nodiscard]] IoResult<> send_notice(std::string_view pipe_name, std::string_view kind,
                                     Notice notice) {
  auto stream = connect_as_brain(pipe_name, platform::local_socket::own_dir());
  if (!stream) return std::unexpected(std::move(stream.error()));
  // Success means the frame was written, not that the hub acted on it. The stream ends with this
  // function.
  return wire::codec::write_frame(
      stream->fd(), wire::frame::Envelope::make(std::string(kind), record::to_json(notice)));
}

}  // namespace

namespace seedmap {

IoResult<Stream> connect(std::string_view pipe_name, const platform::local_socket::SocketDir& dir) {
  return connect_as_brain(pipe_name, dir);
}

IoResult<> probe(std::string_view pipe_name, std::chrono::milliseconds bound,
                 const platform::local_socket::SocketDir& dir) {
  auto stream = seedmap::connect(pipe_name, dir);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // Set before the ping and for both directions, because a daemon that accepts the connection but
  // never answers would otherwise block read_frame.
  if (auto bounded =
          platform::fd_io::bound_transfers(stream->fd(), platform::fd_io::Transfers::Both, bound);
      !bounded)
    return bounded;
  if (auto sent = wire::codec::write_frame(
          stream->fd(), wire::frame::Envelope::make(std::string(msg::kind::ping), nullptr));
      !sent)
    return std::unexpected(as_time_out(std::move(sent.error())));
  auto reply = wire::codec::read_frame(stream->fd());
  if (!reply) return std::unexpected(as_time_out(std::move(reply.error())));
  // Only the kind is compared; whatever body the pong carries is ignored.
  if (reply->kind != msg::kind::pong)
    return platform::io_fail(IoErrorKind::InvalidData, "expected pong");
  return {};
}

}  // namespace seedmap

namespace drivehub {

IoResult<Stream> connect(std::string_view pipe_name) {
  return connect_as_brain(pipe_name, platform::local_socket::own_dir());
}

IoResult<> send_clear(std::string_view pipe_name, std::string_view owner,
                      std::string_view shell_id) {
  // The kind and the body type are given separately and the compiler does not check that they
  // belong together, so change them as a pair.
  return send_notice(pipe_name, msg::kind::drive_clear,
                     msg::DriveClearReq{std::string(owner), std::string(shell_id)});
}

}  // namespace drivehub

namespace tunnelhub {

IoResult<Stream> connect(std::string_view pipe_name) {
  return connect_as_brain(pipe_name, platform::local_socket::own_dir());
}

IoResult<> send_clear(std::string_view pipe_name, std::string_view owner,
                      std::string_view shell_id) {
  return send_notice(pipe_name, msg::kind::tunnel_clear,
                     msg::TunnelClearReq{std::string(owner), std::string(shell_id)});
}

}  // namespace tunnelhub

}  // namespace mox::launcher
