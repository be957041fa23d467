#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The three rest states of a hosted agent and the pure machine that moves it
// between them. The state lives as text in the `rest_state` field of the
// agent's own perch record, so other processes can read it.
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

// "active", "dormant", "suspended".
std::string_view rest_state_name(RestState state);
// Exactly those three texts, case and blanks included; none for any other.
std::optional<RestState> parse_rest_state(std::string_view text);

// The next state, or none when the event moves nothing. A tick suspends a
// dormant agent only when both the threshold and the dormancy start are
// known and at least the threshold has passed (a `now` before the start
// counts as no time).
std::optional<RestState> next_state(RestState from, std::optional<std::uint64_t> dormant_since_ms,
                                    RestEvent event, std::uint64_t now_ms,
                                    std::optional<std::uint64_t> threshold_ms);

// The record's threshold when it has one, else the config's; 0 means off, so
// a record value of 0 switches auto-suspend off whatever the config says.
std::optional<std::uint64_t> auto_suspend_after(std::optional<std::uint64_t> config_ms,
                                                std::optional<std::uint64_t> record_ms);

}  // namespace mox::host::resting
