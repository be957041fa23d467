#include <utility>

#include "mox/brain/brain.hpp"

// The calls that read until their answer. Replies and events share the
// connection and are matched by kind only: whatever else is read on the way
// has been through the sequence rules and is then dropped.
namespace mox::brain {

namespace frame = wire::frame;
namespace msg = wire::msg;

using platform::io_fail;
using platform::IoErrorKind;
using platform::IoResult;
namespace kind = msg::kind;

IoResult<msg::Spawned> BrainClient::spawn_session(const msg::SpawnReq& request) {
  if (auto sent = send(msg::envelope_of(kind::spawn, request)); !sent)
    return std::unexpected(std::move(sent.error()));
  for (;;) {
    auto event = recv_event();
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto* spawned = event->get<BrainEvent::Spawned>()) {
      session_ = spawned->payload.session_id;
      return std::move(spawned->payload);
    }
    if (auto* error = event->get<BrainEvent::Error>())
      return io_fail(IoErrorKind::Other, std::move(error->message));
  }
}

IoResult<std::uint64_t> BrainClient::spawn(const msg::SpawnReq& request) {
  auto spawned = spawn_session(request);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return spawned->session_id;
}

IoResult<std::vector<msg::SessionInfo>> BrainClient::sessions() {
  if (auto sent = send(frame::Envelope::make(std::string(kind::sessions), nullptr)); !sent)
    return std::unexpected(std::move(sent.error()));
  for (;;) {
    auto event = recv_event();
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto* reply = event->get<BrainEvent::Sessions>()) return std::move(reply->sessions);
    if (auto* error = event->get<BrainEvent::Error>())
      return io_fail(IoErrorKind::Other, std::move(error->message));
  }
}

IoResult<std::uint64_t> BrainClient::wait_for_output(std::span<const std::uint8_t> marker,
                                                     std::vector<std::uint8_t>& collector) {
  while (!bytes_contain(collector, marker)) {
    auto event = recv_event();
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto* output = event->get<BrainEvent::Output>())
      collector.insert(collector.end(), output->data.begin(), output->data.end());
    else if (event->is<BrainEvent::Exit>())
      return io_fail(IoErrorKind::UnexpectedEof,
                     "session exited before the expected output arrived");
    else if (auto* error = event->get<BrainEvent::Error>())
      return io_fail(IoErrorKind::Other, std::move(error->message));
  }
  return resume_ == 0 ? 0 : resume_ - 1;
}

}  // namespace mox::brain
