/*
 * Applies one rest event to an agent's record and runs what must happen around the change. Both
 * entry points go through store_transition, which reads the record, asks next_state for the
 * target, echoes if the agent was active, stores the state and then runs the wake step.
 * apply_rest_transition only turns that result into an answer, while apply_rest_event also drives
 * the shells and the advertise signal. An echo failure travels beside the stored transition until
 * those steps are done.
 */
#include <fmt/format.h>

#include "live_host_parts.hpp"
#include "mox/host/live_host.hpp"
#include "mox/host/resting.hpp"
#include "mox/store/info.hpp"
#include "rest_steps.hpp"

namespace mox::host::resting {

namespace fs = std::filesystem;
using lifecycle::LiveHost;

namespace {

// A transition that reached the record, with the echo's failure kept apart:
// the state is stored either way, and what follows a stored state must run
// either way too.
struct StoredTransition {
  // Empty when the event moved nothing; the record is then untouched and no echo was tried.
  std::optional<RestTransition> transition;
  std::optional<std::string> echo_error;
};

std::string echo_failed(std::string_view error) {
  return fmt::format("transition echo failed (state persisted): {}", error);
}

[[nodiscard]] std::expected<StoredTransition, std::string> store_transition(
    const fs::path& perch, RestEvent event, std::uint64_t now_ms,
    std::optional<std::uint64_t> config_auto_suspend_after_ms, std::uint64_t stored_ms,
    const LiveHost& host, std::optional<std::string_view> session_id) {
  const auto record = store::info::read_info(perch);
  if (!record) return std::unexpected("info.json absent or unreadable — not a hosted perch");

  // A missing or unknown state counts as active here, so the first Rest event on such a record
  // still works; read_rest_info gives none instead.
  const RestState from =
      parse_rest_state(record->rest_state.value_or("")).value_or(RestState::Active);
  const auto threshold =
      auto_suspend_after(config_auto_suspend_after_ms, record->auto_suspend_after_ms);
  const auto to = next_state(from, record->dormant_since_ms, event, now_ms, threshold);
  if (!to) return StoredTransition{};

  StoredTransition stored;
  const bool leaves_active = from == RestState::Active;
  if (leaves_active) {
    // Runs before the state is stored, and its error is only kept, so a failing echo cannot hold
    // the agent in the active state.
    if (auto echoed = host.echo_commune(session_id); !echoed) stored.echo_error = echoed.error();
  }
  // Returning here skips the wake step and, in apply_rest_event, the cascade and the signal, since
  // no new state was stored. This error also takes the place of any echo error.
  if (auto persisted = persist_rest_state(perch, *to, stored_ms); !persisted)
    return std::unexpected(fmt::format("persist rest state: {}", persisted.error().to_string()));
  // next_state gives Active only from Dormant or Suspended, so this runs only on a real wake, with
  // the record already saying active.
  if (*to == RestState::Active) host.on_wake();
  // `echoed` says the echo was attempted; its success is told by echo_error alone.
  stored.transition = RestTransition{.from = from, .to = *to, .echoed = leaves_active};
  return stored;
}

}  // namespace

std::optional<RestInfo> read_rest_info(const fs::path& perch) {
  const auto record = store::info::read_info(perch);
  if (!record || !record->rest_state) return std::nullopt;
  const auto state = parse_rest_state(*record->rest_state);
  if (!state) return std::nullopt;
  return RestInfo{.state = *state,
                  .dormant_since_ms = record->dormant_since_ms,
                  .auto_suspend_after_ms = record->auto_suspend_after_ms};
}

std::expected<std::optional<RestTransition>, std::string> apply_rest_transition(
    const fs::path& perch, RestEvent event, std::uint64_t now_ms,
    std::optional<std::uint64_t> config_auto_suspend_after_ms, std::uint64_t stored_ms,
    const LiveHost& host, std::optional<std::string_view> session_id) {
  auto stored = store_transition(perch, event, now_ms, config_auto_suspend_after_ms, stored_ms,
                                 host, session_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->echo_error) return std::unexpected(echo_failed(*stored->echo_error));
  return stored->transition;
}

// The cascade and the advertise signal follow every stored transition, also
// one whose echo failed: the state is stored, so a suspended agent must not
// keep its shells online. The echo's failure is still the caller's answer.
std::expected<std::optional<RestTransition>, std::string> apply_rest_event(
    const LiveHost& host, std::optional<std::string_view> session_id, RestEvent event,
    std::uint64_t now_ms, std::optional<std::uint64_t> config_auto_suspend_after_ms) {
  // Taken from the clock here, apart from `now_ms`, which the caller supplies and which only
  // judges the threshold.
  const std::uint64_t stored_ms = lifecycle::now_ms();
  auto stored = store_transition(host.self_perch(), event, now_ms, config_auto_suspend_after_ms,
                                 stored_ms, host, session_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->transition) {
    // Must come before the echo error is returned below, or a failed echo would skip both steps.
    cascade_shells(host.home(), host.name(), *stored->transition);
    signal_advertise_now(host.home());
  }
  if (stored->echo_error) return std::unexpected(echo_failed(*stored->echo_error));
  return stored->transition;
}

platform::IoResult<> persist_rest_state(const fs::path& perch, RestState state,
                                        std::uint64_t clock_ms) {
  // Dormant with clock 5000 stores 5000 as the start; Active or Suspended passes none, so an old
  // start cannot count towards a later dormancy.
  const auto dormant_since =
      state == RestState::Dormant ? std::optional<std::uint64_t>(clock_ms) : std::nullopt;
  return store::info::set_rest_state(perch, std::string(rest_state_name(state)), dormant_since);
}

}  // namespace mox::host::resting
