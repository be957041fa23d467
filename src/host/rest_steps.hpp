#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mox/host/resting.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"

namespace mox::host::lifecycle {
class LiveHost;
}  // namespace mox::host::lifecycle

namespace mox::host::notif {
class FailureReports;
}  // namespace mox::host::notif

// What runs the rest states for the live host: the pure machine, the state in
// the agent's record, the transition with what runs around it, the signals on
// waking, and the graceful sign-off.
namespace mox::host::resting {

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

// The rest fields of a Self's record.
struct RestInfo {
  RestState state = RestState::Active;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
};

// None when the record cannot be read or has no `rest_state` that
// parse_rest_state accepts.
std::optional<RestInfo> read_rest_info(const std::filesystem::path& perch);

// One event applied to the record in `perch`: `now_ms` judges the threshold,
// `stored_ms` is what a new dormancy start records. Leaving the active state
// runs the host's echo first; a failed echo still stores the new state and
// gives "transition echo failed (state persisted): {error}". Waking surfaces
// notifications. The cascade and the advertise signal are the entry point's
// (apply_rest_event).
[[nodiscard]] std::expected<std::optional<RestTransition>, std::string> apply_rest_transition(
    const std::filesystem::path& perch, RestEvent event, std::uint64_t now_ms,
    std::optional<std::uint64_t> config_auto_suspend_after_ms, std::uint64_t stored_ms,
    const lifecycle::LiveHost& host, std::optional<std::string_view> session_id);

// The entry point of the rest states, for the host's Self
// (LiveHost::apply_rest_event): the transition, then the shell cascade and
// the advertise signal after every stored change.
[[nodiscard]] std::expected<std::optional<RestTransition>, std::string> apply_rest_event(
    const lifecycle::LiveHost& host, std::optional<std::string_view> session_id, RestEvent event,
    std::uint64_t now_ms, std::optional<std::uint64_t> config_auto_suspend_after_ms);

// `rest_state` set to the state's name under the record's lock; a dormant
// state records `clock_ms` as its start, any other removes it.
[[nodiscard]] platform::IoResult<> persist_rest_state(const std::filesystem::path& perch,
                                                      RestState state, std::uint64_t clock_ms);

// The agent's pending notifications surfaced to it (skipped without a word
// when the store does not open), those that fail told of through `reports`,
// then "sync-pull-now" touched.
void on_wake(const store::Home& home, std::string_view name, notif::FailureReports& reports);

// The agent's shells closed when it is suspended and relaunched when it
// wakes; one "SHELL_CASCADE_WARN:{name}: {error}" line per failed shell.
void cascade_shells(const store::Home& home, std::string_view name,
                    const RestTransition& transition);

// Creates the parent folder when needed, then the file, empty.
[[nodiscard]] platform::IoResult<> touch_signal_file(const std::filesystem::path& path);
// "advertise-now" in the identity folder touched; failures ignored.
void signal_advertise_now(const store::Home& home);

// run_signoff with the host's echo and the removal of the Self's "ready"
// marker. An echo error gives "echo failed during signoff: {error}", else a
// teardown error "teardown failed during signoff: {error}"; the teardown
// runs either way.
[[nodiscard]] std::expected<SignoffOutcome, std::string> signoff(
    const lifecycle::LiveHost& host, std::optional<std::string_view> session_id,
    std::chrono::nanoseconds grace);

// The echo step only with a session id, then the grace sleep when it is not
// zero, then the teardown step. The steps keep their failures themselves.
SignoffOutcome run_signoff(std::optional<std::string_view> session_id,
                           std::chrono::nanoseconds grace,
                           const std::function<void(std::string_view)>& echo_step,
                           const std::function<void()>& teardown_step);

}  // namespace mox::host::resting
