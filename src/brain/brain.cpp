/*
 * Opens a client on a broker stream and turns its calls into wire frames. Opening sends a hello
 * with the Brain role; after that each request is built as a message, wrapped in an envelope and
 * written by send. Requests for the current session take it from session_, which attach and a
 * handoff set here, and fail with NotFound before anything is written while it is empty. No reply
 * is awaited here, so success means only that the frame was written.
 */
#include "mox/brain/brain.hpp"

#include <utility>

#include "brain_held.hpp"
#include "mox/platform/base64.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/transport.hpp"
#include "mox/wire/transport_hello.hpp"

namespace mox::brain {

namespace frame = wire::frame;
namespace codec = wire::codec;
namespace msg = wire::msg;
namespace net = wire::net;
namespace transport = wire::transport;
using platform::IoResult;

using platform::io_fail;
using platform::IoErrorKind;
namespace kind = msg::kind;

IoResult<BrainClient> BrainClient::over_stream(platform::local_socket::Stream stream,
                                               std::uint64_t now_ms) {
  if (auto sent = transport::send_hello(stream.fd(), frame::Role::Brain); !sent)
    return std::unexpected(std::move(sent.error()));
  return BrainClient(std::move(stream), now_ms);
}

IoResult<BrainClient> BrainClient::handoff_over_stream(platform::local_socket::Stream stream,
                                                       const HandoffSnapshot& snapshot,
                                                       std::uint64_t now_ms) {
  auto client = over_stream(std::move(stream), now_ms);
  if (!client) return client;
  client->session_ = snapshot.session_id;
  // The successor counts one past the snapshot: generation 4 in the snapshot makes this client
  // generation 5.
  client->generation_ = snapshot.generation + 1;
  client->resume_ = snapshot.resume;
  // Must be filled before the resubscribe: subscribe records a starting point only in a map that
  // already has an entry.
  client->output_want_ = {{snapshot.session_id, snapshot.resume}};
  if (auto sent = client->resubscribe(snapshot.session_id, snapshot.resume); !sent)
    return std::unexpected(std::move(sent.error()));
  return client;
}

IoResult<BrainClient> BrainClient::connect(std::string_view pipe_name, std::uint64_t now_ms) {
  auto stream = transport::connect(pipe_name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return over_stream(std::move(*stream), now_ms);
}

IoResult<BrainClient> BrainClient::connect_handoff(std::string_view pipe_name,
                                                   const HandoffSnapshot& snapshot,
                                                   std::uint64_t now_ms) {
  auto stream = transport::connect(pipe_name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return handoff_over_stream(std::move(*stream), snapshot, now_ms);
}

// Needs a session, or the process ends. The resume point comes from untaken_resume, not resume_:
// with resume_ at 900 and a held output at 640 that counts towards it, the snapshot says 640, so
// the successor asks again for what the caller never took.
HandoffSnapshot BrainClient::handoff_snapshot() const {
  if (!session_) platform::fatal("snapshot before a session exists");
  return {*session_, generation_, untaken_resume(), gen_start_};
}

IoResult<std::uint64_t> BrainClient::active_session() const {
  if (!session_) return io_fail(IoErrorKind::NotFound, "no active session");
  return *session_;
}

IoResult<> BrainClient::send(const frame::Envelope& envelope) {
  return codec::write_frame(stream_.fd(), envelope);
}

// Makes the same request as input, but with no op_id and with ack set.
IoResult<> BrainClient::inject(std::string_view text) {
  auto session = active_session();
  if (!session) return std::unexpected(std::move(session.error()));
  msg::InputReq request{*session, platform::base64::encode(text), std::nullopt, true};
  return send(msg::envelope_of(kind::input, request));
}

IoResult<> BrainClient::input(std::uint64_t op_id, std::span<const std::uint8_t> bytes, bool ack) {
  auto session = active_session();
  if (!session) return std::unexpected(std::move(session.error()));
  msg::InputReq request{*session, platform::base64::encode(bytes), op_id, ack};
  return send(msg::envelope_of(kind::input, request));
}

IoResult<> BrainClient::input_acked(std::uint64_t op_id, std::span<const std::uint8_t> bytes) {
  return input(op_id, bytes, true);
}

IoResult<> BrainClient::kill() {
  auto session = active_session();
  if (!session) return std::unexpected(std::move(session.error()));
  return send(msg::envelope_of(kind::kill, msg::KillReq{*session}));
}

IoResult<> BrainClient::subscribe(std::uint64_t session_id, std::uint64_t from_seq,
                                  net::AttachIntent intent, std::optional<std::string> by) {
  // A cold client keeps its single counter; only a per-session map learns
  // the new starting point.
  if (!output_want_.empty()) output_want_[session_id] = from_seq;
  msg::SubscribeReq request{session_id, from_seq, intent, std::move(by)};
  // Counted only once written, since read_held takes one off for each "subscribed" it reads. With
  // two subscribes to session 7 sent, the first reply leaves 1, so a displacement read then is
  // still marked superseded; the second reply clears the entry.
  if (auto sent = send(msg::envelope_of(kind::subscribe, request)); !sent) return sent;
  // Asked anew: what said the session was lost before its "subscribed" is old news.
  ++subscribes_unanswered_[session_id];
  for (auto& held : held_)
    if (session_lost(held.event) == session_id) held.superseded = true;
  return {};
}

IoResult<> BrainClient::resubscribe(std::uint64_t session_id, std::uint64_t from_seq) {
  return subscribe(session_id, from_seq, net::AttachIntent::Control, std::nullopt);
}

// Both fields are set before the write and stay set if it fails. subscribe never touches resume_,
// so a client with an empty output_want_ has its starting point only from here.
IoResult<> BrainClient::attach(std::uint64_t session_id, std::uint64_t from_seq) {
  session_ = session_id;
  resume_ = from_seq;
  return resubscribe(session_id, from_seq);
}

}  // namespace mox::brain
