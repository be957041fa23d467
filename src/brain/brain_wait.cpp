#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "mox/brain/brain.hpp"

// The calls that read until their answer. Replies and events share the
// connection and are matched by kind only: whatever else is read on the way
// has been through the sequence rules and is kept for the reads after.
namespace mox::brain {

namespace frame = wire::frame;
namespace msg = wire::msg;

using platform::io_fail;
using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;
namespace kind = msg::kind;

namespace {

// The failure an event ends a wait for output with, if it ends one: no more
// output will come once the session has gone, or this client's place in it.
// `session` is the client's; without one, every session counts as its.
std::optional<IoError> ends_wait(const BrainEvent& event, std::optional<std::uint64_t> session) {
  const auto concerns = [&](std::uint64_t session_id) {
    return !session || *session == session_id;
  };
  if (event.is<BrainEvent::Exit>())
    return IoError(IoErrorKind::UnexpectedEof, "session exited before the expected output arrived");
  if (const auto* error = event.get<BrainEvent::Error>())
    return IoError(IoErrorKind::Other, error->message);
  if (const auto* displaced = event.get<BrainEvent::Displaced>();
      displaced && concerns(displaced->payload.session_id))
    return IoError(IoErrorKind::UnexpectedEof,
                   fmt::format("displaced from session {} by {} before the expected output arrived",
                               displaced->payload.session_id, displaced->payload.by));
  if (const auto* evicted = event.get<BrainEvent::ViewerEvicted>();
      evicted && concerns(evicted->payload.session_id))
    return IoError(IoErrorKind::UnexpectedEof,
                   fmt::format("evicted from session {} as a viewer before the expected output "
                               "arrived",
                               evicted->payload.session_id));
  return std::nullopt;
}

}  // namespace

template <class Reply>
IoResult<Reply> BrainClient::request_reply(const frame::Envelope& request) {
  if (auto sent = send(request); !sent) return std::unexpected(std::move(sent.error()));
  std::size_t passed = 0;
  IoResult<BrainEvent> event = next_claimed(passed, [](const BrainEvent& event) {
    return event.is<Reply>() || event.is<BrainEvent::Error>();
  });
  if (!event) return std::unexpected(std::move(event.error()));
  if (auto* error = event->get<BrainEvent::Error>())
    return io_fail(IoErrorKind::Other, std::move(error->message));
  return std::move(*event->get<Reply>());
}

IoResult<msg::Spawned> BrainClient::spawn_session(const msg::SpawnReq& request) {
  auto spawned = request_reply<BrainEvent::Spawned>(msg::envelope_of(kind::spawn, request));
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  session_ = spawned->payload.session_id;
  return std::move(spawned->payload);
}

IoResult<std::uint64_t> BrainClient::spawn(const msg::SpawnReq& request) {
  auto spawned = spawn_session(request);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return spawned->session_id;
}

IoResult<std::vector<msg::SessionInfo>> BrainClient::sessions() {
  auto reply = request_reply<BrainEvent::Sessions>(
      frame::Envelope::make(std::string(kind::sessions), nullptr));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->sessions);
}

IoResult<std::uint64_t> BrainClient::wait_for_output(std::span<const std::uint8_t> marker,
                                                     std::vector<std::uint8_t>& collector) {
  const auto feeds_or_ends = [this](const BrainEvent& event) {
    return event.is<BrainEvent::Output>() || ends_wait(event, session_).has_value();
  };
  std::size_t passed = 0;
  while (!bytes_contain(collector, marker)) {
    auto event = next_claimed(passed, feeds_or_ends);
    if (!event) return std::unexpected(std::move(event.error()));
    const auto* output = event->get<BrainEvent::Output>();
    if (!output) return std::unexpected(*ends_wait(*event, session_));
    collector.insert(collector.end(), output->data.begin(), output->data.end());
  }
  return resume_ == 0 ? 0 : resume_ - 1;
}

}  // namespace mox::brain
