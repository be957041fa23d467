#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "brain_held.hpp"
#include "mox/brain/brain.hpp"

// The calls that read until their answer. Whatever else they read on the way
// has been through the sequence rules and is held for the reads after.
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
std::optional<IoError> ends_wait(const BrainEvent& event, bool superseded,
                                 std::optional<std::uint64_t> session) {
  if (event.is<BrainEvent::Exit>())
    return IoError(IoErrorKind::UnexpectedEof, "session exited before the expected output arrived");
  if (const auto* error = event.get<BrainEvent::Error>())
    return IoError(IoErrorKind::Other, error->message);
  const auto lost = session_lost(event);
  if (!lost || superseded || (session && *session != *lost)) return std::nullopt;
  if (const auto* displaced = event.get<BrainEvent::Displaced>())
    return IoError(IoErrorKind::UnexpectedEof,
                   fmt::format("displaced from session {} by {} before the expected output arrived",
                               *lost, displaced->payload.by));
  return IoError(
      IoErrorKind::UnexpectedEof,
      fmt::format("evicted from session {} as a viewer before the expected output arrived", *lost));
}

}  // namespace

IoResult<> BrainClient::ask_sessions() {
  if (auto sent = send(frame::Envelope::make(std::string(kind::sessions), nullptr)); !sent)
    return sent;
  ++sessions_asked_;
  return {};
}

IoResult<std::vector<msg::SessionInfo>> BrainClient::read_sessions_reply() {
  // Sent after everything held was read, its reply is among what comes next.
  for (;;) {
    auto held = read_held();
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) continue;
    if (auto* reply = (*held)->event.get<BrainEvent::Sessions>();
        reply && sessions_answered_ == sessions_asked_)
      return std::move(reply->sessions);
    hold(std::move(**held));
  }
}

IoResult<msg::Spawned> BrainClient::spawn_session(const msg::SpawnReq& request) {
  if (auto sent = send(msg::envelope_of(kind::spawn, request)); !sent)
    return std::unexpected(std::move(sent.error()));
  if (auto asked = ask_sessions(); !asked) return std::unexpected(std::move(asked.error()));
  // The list only marks where the spawn's answer ends.
  if (auto listed = read_sessions_reply(); !listed)
    return std::unexpected(std::move(listed.error()));
  // Nothing was asked between the two, and neither kind is ever dropped.
  for (std::size_t at = held_.size(); at-- > 0;) {
    const auto& event = held_[at].event;
    if (!event.is<BrainEvent::Spawned>() && !event.is<BrainEvent::Error>()) continue;
    Held answer = take_held(at);
    if (auto* error = answer.event.get<BrainEvent::Error>())
      return io_fail(IoErrorKind::Other, std::move(error->message));
    auto& spawned = answer.event.get<BrainEvent::Spawned>()->payload;
    session_ = spawned.session_id;
    return std::move(spawned);
  }
  return io_fail(IoErrorKind::InvalidData, "the broker did not answer \"spawn\"");
}

IoResult<std::uint64_t> BrainClient::spawn(const msg::SpawnReq& request) {
  auto spawned = spawn_session(request);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return spawned->session_id;
}

IoResult<std::vector<msg::SessionInfo>> BrainClient::sessions() {
  if (auto asked = ask_sessions(); !asked) return std::unexpected(std::move(asked.error()));
  return read_sessions_reply();
}

IoResult<std::uint64_t> BrainClient::wait_for_output(std::span<const std::uint8_t> marker,
                                                     std::vector<std::uint8_t>& collector) {
  const auto feeds_or_ends = [this](const Held& held) {
    return held.event.is<BrainEvent::Output>() ||
           ends_wait(held.event, held.superseded, session_).has_value();
  };
  std::size_t passed = 0;
  while (!bytes_contain(collector, marker)) {
    auto held = next_claimed(passed, feeds_or_ends);
    if (!held) return std::unexpected(std::move(held.error()));
    const auto* output = held->event.get<BrainEvent::Output>();
    if (!output) return std::unexpected(*ends_wait(held->event, held->superseded, session_));
    collector.insert(collector.end(), output->data.begin(), output->data.end());
  }
  const std::uint64_t untaken = untaken_resume();
  return untaken == 0 ? 0 : untaken - 1;
}

}  // namespace mox::brain
