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

// The failure an event ends a wait for output with, if it ends one.
std::optional<IoError> ends_wait(const BrainEvent& event) {
  if (event.is<BrainEvent::Exit>())
    return IoError(IoErrorKind::UnexpectedEof, "session exited before the expected output arrived");
  if (const auto* error = event.get<BrainEvent::Error>())
    return IoError(IoErrorKind::Other, error->message);
  return std::nullopt;
}

}  // namespace

IoResult<msg::Spawned> BrainClient::spawn_session(const msg::SpawnReq& request) {
  if (auto sent = send(msg::envelope_of(kind::spawn, request)); !sent)
    return std::unexpected(std::move(sent.error()));
  std::size_t passed = 0;
  auto event = next_claimed(passed, [](const BrainEvent& event) {
    return event.is<BrainEvent::Spawned>() || event.is<BrainEvent::Error>();
  });
  if (!event) return std::unexpected(std::move(event.error()));
  if (auto* error = event->get<BrainEvent::Error>())
    return io_fail(IoErrorKind::Other, std::move(error->message));
  auto& spawned = event->get<BrainEvent::Spawned>()->payload;
  session_ = spawned.session_id;
  return std::move(spawned);
}

IoResult<std::uint64_t> BrainClient::spawn(const msg::SpawnReq& request) {
  auto spawned = spawn_session(request);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return spawned->session_id;
}

IoResult<std::vector<msg::SessionInfo>> BrainClient::sessions() {
  if (auto sent = send(frame::Envelope::make(std::string(kind::sessions), nullptr)); !sent)
    return std::unexpected(std::move(sent.error()));
  std::size_t passed = 0;
  auto event = next_claimed(passed, [](const BrainEvent& event) {
    return event.is<BrainEvent::Sessions>() || event.is<BrainEvent::Error>();
  });
  if (!event) return std::unexpected(std::move(event.error()));
  if (auto* error = event->get<BrainEvent::Error>())
    return io_fail(IoErrorKind::Other, std::move(error->message));
  return std::move(event->get<BrainEvent::Sessions>()->sessions);
}

IoResult<std::uint64_t> BrainClient::wait_for_output(std::span<const std::uint8_t> marker,
                                                     std::vector<std::uint8_t>& collector) {
  const auto feeds_or_ends = [](const BrainEvent& event) {
    return event.is<BrainEvent::Output>() || ends_wait(event).has_value();
  };
  std::size_t passed = 0;
  while (!bytes_contain(collector, marker)) {
    auto event = next_claimed(passed, feeds_or_ends);
    if (!event) return std::unexpected(std::move(event.error()));
    const auto* output = event->get<BrainEvent::Output>();
    if (!output) return std::unexpected(*ends_wait(*event));
    collector.insert(collector.end(), output->data.begin(), output->data.end());
  }
  return resume_ == 0 ? 0 : resume_ - 1;
}

}  // namespace mox::brain
