/*
 * Signs a live host off in a fixed order: an echo if there is a session, a pause, then removal of
 * the ready marker. run_signoff keeps that order and takes the steps as callbacks; signoff
 * supplies the real ones and turns the errors they leave behind into one result.
 */
#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "mox/host/live_host.hpp"
#include "mox/host/resting.hpp"
#include "mox/platform/io_error.hpp"
#include "rest_steps.hpp"

namespace mox::host::resting {

namespace fs = std::filesystem;
using lifecycle::LiveHost;

SignoffOutcome run_signoff(std::optional<std::string_view> session_id,
                           std::chrono::nanoseconds grace,
                           const std::function<void(std::string_view)>& echo_step,
                           const std::function<void()>& teardown_step) {
  SignoffOutcome outcome;
  if (session_id) {
    echo_step(*session_id);
    // This records that the step was called. Callbacks return nothing, so a failure has to travel
    // through what they capture.
    outcome.echo_ran = true;
  }
  // The pause applies without a session too.
  if (grace != std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(grace);
  teardown_step();
  outcome.torn_down = true;
  return outcome;
}

std::expected<SignoffOutcome, std::string> signoff(const LiveHost& host,
                                                   std::optional<std::string_view> session_id,
                                                   std::chrono::nanoseconds grace) {
  std::optional<std::string> echo_error;
  std::optional<std::string> teardown_error;
  const auto outcome = run_signoff(
      session_id, grace,
      [&](std::string_view id) {
        if (auto echoed = host.echo_commune(id); !echoed) echo_error = echoed.error();
      },
      [&] {
        std::error_code error;
        fs::remove(host.home().ready_path(host.name()), error);
        // A marker already gone is no error: fs::remove reports none for it.
        if (error) teardown_error = platform::IoError::from_errno(error.value()).to_string();
      });
  // A failed echo has not stopped the teardown, as both steps have run by now. If both failed, the
  // echo's error is the one returned.
  if (echo_error)
    return std::unexpected(fmt::format("echo failed during signoff: {}", *echo_error));
  if (teardown_error)
    return std::unexpected(fmt::format("teardown failed during signoff: {}", *teardown_error));
  return outcome;
}

}  // namespace mox::host::resting
