#pragma once

#include <cstdint>
#include <optional>

#include "mox/brain/brain_event.hpp"

// What the client judges of the events it holds for its caller.
namespace mox::brain {

// The session a "displaced" or "viewer_evicted" says this client lost; none
// for other events.
std::optional<std::uint64_t> session_lost(const BrainEvent& event);

// Whether no later call of the client depends on the event, so that it may be
// dropped when too many are held: "applied", "size", "subscribed", replies no
// call awaits any more, and kinds the client does not know.
bool is_notice(const BrainEvent& event);

}  // namespace mox::brain
