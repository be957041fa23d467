/*
 * Runs one client connection from its hello to its teardown. After the hello, a loop waits for
 * input, reads one frame and passes it to the handler that matches its kind, all on the calling
 * thread, so requests on one connection are handled in the order they arrive. What a request
 * leaves behind, such as session roles and network subscriptions, is noted in a record local to
 * the connection and undone once the loop ends. The writer is registered with the broker before
 * the hello and removed after teardown, so a broker stop can reach the connection for that whole
 * time.
 */
#include "broker_handlers.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/wire/codec.hpp"
#include "mox/wire/msg.hpp"
#include "mox/wire/transport.hpp"

namespace mox::broker {

namespace frame = wire::frame;
namespace codec = wire::codec;
namespace msg = wire::msg;
namespace transport = wire::transport;

namespace {

// What a connection leaves behind it, to be undone at its end.
struct Touched {
  // Ids are added on each successful spawn or subscribe and not taken out by an unsubscribe, so
  // one can appear twice or be out of date by teardown.
  std::vector<std::uint64_t> sessions;
  // Filled the same way by stream subscriptions; the same stream may be listed more than once.
  std::vector<std::uint64_t> streams;
  bool presence = false;
};

// A template because handlers return either nothing or an id on success; both carry their error as
// text.
template <class Result>
void answer_failure(const ConnRef& conn, const Result& result) {
  if (!result) send_error(conn, result.error());
}

// A failed or unknown request is answered with an error and leaves the connection open; the caller
// goes on to the next frame.
void dispatch(BrokerState& broker, const frame::Envelope& envelope, const ConnRef& conn,
              Touched& touched) {
  const std::string& kind = envelope.kind;
  const Payload& payload = envelope.payload;
  if (kind == msg::kind::spawn) {
    // The id is kept only on success, so a refused spawn leaves nothing to detach.
    auto id = handle_spawn(broker, payload, conn);
    if (id) touched.sessions.push_back(*id);
    answer_failure(conn, id);
  } else if (kind == msg::kind::subscribe) {
    auto id = handle_subscribe(broker, payload, conn);
    if (id) touched.sessions.push_back(*id);
    answer_failure(conn, id);
  } else if (kind == msg::kind::unsubscribe) {
    answer_failure(conn, handle_unsubscribe(broker, payload, conn));
  } else if (kind == msg::kind::input) {
    answer_failure(conn, handle_input(broker, payload, conn));
  } else if (kind == msg::kind::resize) {
    answer_failure(conn, handle_resize(broker, payload, conn));
  } else if (kind == msg::kind::kill) {
    // The handler isn't given the connection, so only a failure is answered here.
    answer_failure(conn, handle_kill(broker, payload));
  } else if (kind == msg::kind::net_status) {
    handle_net_status(broker, conn);
  } else if (kind == msg::kind::net_dial) {
    answer_failure(conn, handle_net_dial(broker, payload, conn));
  } else if (kind == msg::kind::net_dial_loopback) {
    answer_failure(conn, handle_net_dial_loopback(broker, conn));
  } else if (kind == msg::kind::pair_join) {
    answer_failure(conn, handle_pair_join(broker, payload, conn));
  } else if (kind == msg::kind::net_stream_open) {
    answer_failure(conn, handle_net_stream_open(broker, payload, conn));
  } else if (kind == msg::kind::net_stream_send) {
    answer_failure(conn, handle_net_stream_send(broker, payload, conn));
  } else if (kind == msg::kind::net_streams) {
    answer_failure(conn, handle_net_streams(broker, conn));
  } else if (kind == msg::kind::sessions) {
    handle_sessions(broker, conn);
  } else if (kind == msg::kind::endpoint_input) {
    answer_failure(conn, handle_endpoint_input(broker, payload, conn));
  } else if (kind == msg::kind::net_stream_subscribe) {
    auto id = handle_net_stream_subscribe(broker, payload, conn);
    if (id) touched.streams.push_back(*id);
    answer_failure(conn, id);
  } else if (kind == msg::kind::net_presence_subscribe) {
    auto subscribed = handle_net_presence_subscribe(broker, payload, conn);
    if (subscribed) touched.presence = true;
    answer_failure(conn, subscribed);
  } else if (kind == msg::kind::brain_restart) {
    handle_brain_restart(broker, conn);
  } else {
    send_error(conn, msg::kind::unknown_kind_message(kind));
  }
}

// Each id is looked up again, and a session that has left the table since is skipped.
void detach_sessions(BrokerState& broker, const ConnRef& conn, const Touched& touched) {
  for (std::uint64_t id : touched.sessions)
    if (auto entry = broker.sessions->find(id)) detach_from_session(broker, *entry->session, conn);
}

// The host leaves alone any subscription another connection has taken since.
void drop_net_subscriptions(BrokerState& broker, const ConnRef& conn, const Touched& touched) {
  // Without a host the stream and presence requests are refused, so there is nothing to drop.
  const auto& host = broker.net_host;
  if (!host) return;
  for (std::uint64_t id : touched.streams) host->unsubscribe_stream(id, *conn);
  if (touched.presence) host->unsubscribe_presence(*conn);
}

void teardown(BrokerState& broker, const ConnRef& conn, const Touched& touched) {
  detach_sessions(broker, conn, touched);
  drop_net_subscriptions(broker, conn, touched);
}

// A read blocked on the socket is also woken whenever the subscriber writers
// free space in it; a wait for input alone is not.
bool wait_for_input(int fd) { return platform::fd_io::wait_readable(fd).value_or(false); }

// After the hello, one request at a time until the connection ends.
[[nodiscard]] IoResult<> serve_connection(BrokerState& broker,
                                          const platform::local_socket::Stream& stream,
                                          const ConnRef& conn) {
  // One fixed point in time, taken before the hello starts, rather than a limit renewed for each
  // read.
  const auto hello_deadline = platform::fd_io::Clock::now() + broker.hello_timeout;
  if (auto hello = transport::accept_hello(stream.fd(), frame::Role::Brain, hello_deadline); !hello)
    return std::unexpected(std::move(hello.error()));
  // Starts empty after the hello, which is why a failed hello can return without a teardown.
  Touched touched;
  while (wait_for_input(stream.fd())) {
    // A frame that can't be read ends the loop like a closed connection does, and the function
    // still returns success.
    auto envelope = codec::read_frame(stream.fd());
    if (!envelope) break;
    dispatch(broker, *envelope, conn, touched);
  }
  // Both ways out of the loop lead here.
  teardown(broker, conn, touched);
  return {};
}

}  // namespace

// Each session is locked in turn for its own row, so the rows of one reply may come from slightly
// different moments.
void handle_sessions(BrokerState& broker, const ConnRef& conn) {
  msg::SessionsReply reply;
  for (auto& [id, entry] : broker.sessions->snapshot()) {
    auto session = entry.session->lock();
    reply.sessions.push_back(msg::SessionInfo{
        id, std::move(entry.endpoint), session->resume_watermark(), session->controller_by()});
  }
  send_envelope(conn, msg::envelope_of(msg::kind::sessions_reply, reply));
}

void handle_brain_restart(BrokerState& broker, const ConnRef& conn) {
  // The flag is optional. It is set before the reply goes out, so a client that reads true knows
  // the signal has been raised; false means there was no flag to set.
  const auto& flag = broker.restart_signal;
  if (flag) flag->store(true);
  send_envelope(conn,
                msg::envelope_of(msg::kind::brain_restarted, msg::BrainRestarted{flag != nullptr}));
}

IoResult<> handle_connection(BrokerState& broker, platform::local_socket::Stream stream) {
  auto conn = std::make_shared<ConnWriter>(stream);
  // A stop shuts the connection down, which ends the reads below.
  broker.connections.add(conn);
  // The result is held so that the writer is removed after a failed hello too.
  auto served = serve_connection(broker, stream, conn);
  broker.connections.remove(conn);
  return served;
}

}  // namespace mox::broker
