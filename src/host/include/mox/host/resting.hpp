#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mox/host/lifecycle.hpp"
#include "mox/host/rest_state.hpp"
#include "mox/platform/io_error.hpp"
#include "mox/store/home.hpp"

// What runs around a rest transition (the echo before the agent leaves the
// active state, the stored state, notifications and the sync signal on
// waking, the shell cascade, the advertise signal) and the graceful sign-off.
namespace mox::host::resting {

namespace fs = std::filesystem;

using lifecycle::LiveHost;
using lifecycle::SignoffOutcome;

// The rest fields of a Self's record.
struct RestInfo {
  RestState state = RestState::Active;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
};

// None when the record cannot be read or has no `rest_state` that
// parse_rest_state accepts.
std::optional<RestInfo> read_rest_info(const fs::path& perch);

// One event applied to the record in `perch`: `now_ms` judges the threshold,
// `stored_ms` is what a new dormancy start records. Leaving the active state
// runs the host's echo first; a failed echo still stores the new state and
// gives "transition echo failed (state persisted): {error}". Waking surfaces
// notifications. The cascade and the advertise signal are the entry point's
// (LiveHost::apply_rest_event).
std::expected<std::optional<RestTransition>, std::string> apply_rest_transition(
    const fs::path& perch, RestEvent event, std::uint64_t now_ms,
    std::optional<std::uint64_t> config_auto_suspend_after_ms, std::uint64_t stored_ms,
    const LiveHost& host, std::optional<std::string_view> session_id);

// `rest_state` set to the state's name under the record's lock; a dormant
// state records `clock_ms` as its start, any other removes it.
platform::IoResult<> persist_rest_state(const fs::path& perch, RestState state,
                                        std::uint64_t clock_ms);

// The agent's pending notifications surfaced to it (skipped without a word
// when the store does not open), then "sync-pull-now" touched.
void on_wake(const store::Home& home, std::string_view name);

// The agent's shells closed when it is suspended and relaunched when it
// wakes; one "SHELL_CASCADE_WARN:{name}: {error}" line per failed shell.
void cascade_shells(const store::Home& home, std::string_view name,
                    const RestTransition& transition);

// Creates the parent folder when needed, then the file, empty.
platform::IoResult<> touch_signal_file(const fs::path& path);
// "advertise-now" in the identity folder touched; failures ignored.
void signal_advertise_now(const store::Home& home);

// run_signoff with the host's echo and the removal of the Self's "ready"
// marker. An echo error gives "echo failed during signoff: {error}", else a
// teardown error "teardown failed during signoff: {error}"; the teardown
// runs either way.
std::expected<SignoffOutcome, std::string> signoff(const LiveHost& host,
                                                   std::optional<std::string_view> session_id,
                                                   std::chrono::nanoseconds grace);

// The echo step only with a session id, then the grace sleep when it is not
// zero, then the teardown step. The steps keep their failures themselves.
SignoffOutcome run_signoff(std::optional<std::string_view> session_id,
                           std::chrono::nanoseconds grace,
                           const std::function<void(std::string_view)>& echo_step,
                           const std::function<void()>& teardown_step);

}  // namespace mox::host::resting
