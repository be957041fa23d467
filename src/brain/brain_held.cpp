#include "brain_held.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "mox/brain/brain.hpp"

// The events the client read and has not handed out, and the caller's place
// they make.
namespace mox::brain {

using platform::IoResult;

namespace {

template <class... Kinds>
bool is_any(const BrainEvent& event) {
  return (event.is<Kinds>() || ...);
}

}  // namespace

std::optional<std::uint64_t> session_lost(const BrainEvent& event) {
  if (const auto* displaced = event.get<BrainEvent::Displaced>())
    return displaced->payload.session_id;
  if (const auto* evicted = event.get<BrainEvent::ViewerEvicted>())
    return evicted->payload.session_id;
  return std::nullopt;
}

bool is_notice(const BrainEvent& event) {
  using E = BrainEvent;
  // "sessions-reply" and the network replies are held only when no call
  // awaits them: a call takes its own reply as it reads it.
  return is_any<E::Applied, E::Size, E::Subscribed, E::Sessions, E::NetStatus, E::NetDialed,
                E::NetStreamOpened, E::NetSent, E::NetStreams, E::PairJoined, E::Other>(event);
}

IoResult<std::optional<BrainClient::Held>> BrainClient::read_held() {
  auto event = read_one();
  if (!event) return std::unexpected(std::move(event.error()));
  if (!*event) return std::nullopt;
  Held held{std::move(**event)};
  if (held.event.is<BrainEvent::Sessions>()) ++sessions_answered_;
  if (const auto* subscribed = held.event.get<BrainEvent::Subscribed>()) {
    const auto unanswered = subscribes_unanswered_.find(subscribed->payload.session_id);
    if (unanswered != subscribes_unanswered_.end() && --unanswered->second == 0)
      subscribes_unanswered_.erase(unanswered);
  }
  // Before the "subscribed" of a subscribe sent later, so before the client asked anew.
  if (const auto lost = session_lost(held.event))
    held.superseded = subscribes_unanswered_.contains(*lost);
  return held;
}

void BrainClient::hold(Held held) {
  const bool notice = is_notice(held.event);
  held_.push_back(std::move(held));
  if (!notice || ++held_notices_ <= kHeldNotices) return;
  const auto oldest = std::find_if(held_.begin(), held_.end(),
                                   [](const Held& kept) { return is_notice(kept.event); });
  held_.erase(oldest);
  --held_notices_;
}

BrainClient::Held BrainClient::take_held(std::size_t at) {
  const auto taken = held_.begin() + static_cast<std::ptrdiff_t>(at);
  Held held = std::move(*taken);
  held_.erase(taken);
  if (is_notice(held.event)) --held_notices_;
  return held;
}

std::uint64_t BrainClient::untaken_resume() const {
  // Pieces not read yet start at resume_; a held one is the caller's still.
  std::uint64_t first = resume_;
  for (const auto& held : held_)
    if (const auto* output = held.event.get<BrainEvent::Output>();
        output && moves_resume(output->session_id))
      first = std::min(first, output->seq);
  return first;
}

}  // namespace mox::brain
