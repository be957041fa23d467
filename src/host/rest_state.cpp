/*
 * Decides rest states from arguments alone, reading no file, clock or host. Names convert both
 * ways through one switch, and next_state maps a state and an event to the state that follows. The
 * threshold it takes is expected to have passed through auto_suspend_after, which turns a zero
 * into none.
 */
#include "mox/host/resting.hpp"
#include "rest_steps.hpp"

namespace mox::host::resting {

std::string_view rest_state_name(RestState state) {
  switch (state) {
    case RestState::Active:
      return "active";
    case RestState::Dormant:
      return "dormant";
    case RestState::Suspended:
      return "suspended";
  }
  // Reached only by a value outside the three cases above.
  return "active";
}

std::optional<RestState> parse_rest_state(std::string_view text) {
  // Compares with rest_state_name, so a new state must join this list as well as that switch.
  for (RestState state : {RestState::Active, RestState::Dormant, RestState::Suspended}) {
    if (text == rest_state_name(state)) return state;
  }
  return std::nullopt;
}

namespace {

bool threshold_passed(std::optional<std::uint64_t> dormant_since_ms, std::uint64_t now_ms,
                      std::optional<std::uint64_t> threshold_ms) {
  if (!dormant_since_ms || !threshold_ms) return false;
  // Unsigned subtraction would wrap to a huge time: start 8000 and now 5000 must give 0.
  const std::uint64_t elapsed = now_ms > *dormant_since_ms ? now_ms - *dormant_since_ms : 0;
  return elapsed >= *threshold_ms;
}

}  // namespace

std::optional<RestState> next_state(RestState from, std::optional<std::uint64_t> dormant_since_ms,
                                    RestEvent event, std::uint64_t now_ms,
                                    std::optional<std::uint64_t> threshold_ms) {
  switch (from) {
    case RestState::Active:
      if (event == RestEvent::Rest || event == RestEvent::Doze) return RestState::Dormant;
      if (event == RestEvent::Suspend) return RestState::Suspended;
      return std::nullopt;
    case RestState::Dormant:
      if (event == RestEvent::Suspend) return RestState::Suspended;
      if (event == RestEvent::Wake) return RestState::Active;
      if (event == RestEvent::Tick && threshold_passed(dormant_since_ms, now_ms, threshold_ms))
        return RestState::Suspended;
      return std::nullopt;
    case RestState::Suspended:
      if (event == RestEvent::Wake) return RestState::Active;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> auto_suspend_after(std::optional<std::uint64_t> config_ms,
                                                std::optional<std::uint64_t> record_ms) {
  // The record is chosen before zero is tested: record 0 with config 60000 picks 0 and gives none,
  // with no fall back to 60000.
  const auto chosen = record_ms ? record_ms : config_ms;
  if (chosen && *chosen > 0) return chosen;
  return std::nullopt;
}

}  // namespace mox::host::resting
