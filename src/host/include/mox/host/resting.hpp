#pragma once

#include <cstdint>

// The three rest states of a hosted agent, the events that move it between
// them, and what a transition and a sign-off report. The state lives as text
// in the `rest_state` field of the agent's own perch record, so other
// processes can read it.
namespace mox::host::resting {

enum class RestState : std::uint8_t { Active, Dormant, Suspended };

enum class RestEvent : std::uint8_t {
  Rest,     // active -> dormant
  Doze,     // active -> dormant
  Suspend,  // active or dormant -> suspended
  Tick,     // dormant -> suspended once the auto-suspend threshold has passed
  Wake,     // dormant or suspended -> active
};

// A transition that happened; `echoed` when the agent left the active state,
// for which the echo runs first.
struct RestTransition {
  RestState from = RestState::Active;
  RestState to = RestState::Active;
  bool echoed = false;

  friend bool operator==(const RestTransition&, const RestTransition&) = default;
};

// What a sign-off did: whether the echo ran (only with a session id) and
// whether the teardown ran.
struct SignoffOutcome {
  bool echo_ran = false;
  bool torn_down = false;

  friend bool operator==(const SignoffOutcome&, const SignoffOutcome&) = default;
};

}  // namespace mox::host::resting
