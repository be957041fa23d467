#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/host/resting.hpp"
#include "mox/live/ingest.hpp"
#include "mox/live/psyche.hpp"
#include "mox/runtime/manifest.hpp"
#include "mox/runtime/session_runner.hpp"
#include "mox/store/home.hpp"

namespace mox::host::notif {
class FailureReports;
}  // namespace mox::host::notif

// The host of one agent. Its owner starts the agent's Psyche through it,
// pulses it at the owner's own pace, moves it between rest states, signs it
// off and marks the Psyche offline; the host has no thread, timer or loop of
// its own, and no state outside the home store but the notifications it has
// told of as failing to surface.
namespace mox::host::lifecycle {

// The settings of one host. Only the precedence window and the auto-suspend
// threshold are read in this system; the rest is carried unchanged for the
// owner.
struct LifecycleConfig {
  std::chrono::nanoseconds duration_1 = std::chrono::seconds(5);
  std::uint64_t precedence_window_ms = 2000;  // of every ingestion of a pulse
  std::chrono::nanoseconds duration_2 = std::chrono::seconds(2);
  bool flag_1 = false;
  bool flag_2 = false;
  bool flag_3 = true;
  std::chrono::nanoseconds duration_3 = std::chrono::seconds(30);
  std::chrono::nanoseconds duration_4 = std::chrono::seconds(300);
  std::chrono::nanoseconds duration_5 = std::chrono::seconds(15);
  std::chrono::nanoseconds duration_6 = std::chrono::seconds(60);
  std::chrono::nanoseconds duration_7 = std::chrono::seconds(3600);
  // For a Self whose record sets no threshold of its own.
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> text_value;
  std::vector<std::string> text_list;
};

struct PulseReport {
  std::vector<live::ingest::Ingested> ingested;  // in the order consumed
  bool echoed = false;  // the ".more-done" marker was there and the echo succeeded
};

class LiveHost {
 public:
  // None when the manifest has no [session.psyche_init] role. The home is
  // the store every perch, note and context of the agent lives in.
  static std::optional<LiveHost> create(const runtime::manifest::Manifest& manifest,
                                        std::string_view name, LifecycleConfig config,
                                        store::Home home);
  // The same, with relative program names looked up in `adapter_dir` first.
  static std::optional<LiveHost> with_adapter_dir(const runtime::manifest::Manifest& manifest,
                                                  std::string_view name, LifecycleConfig config,
                                                  store::Home home,
                                                  std::optional<std::filesystem::path> adapter_dir);

  // Starts the Psyche and marks its perch online; a failed mark leaves the
  // process running and gives "mark psyche online: {error}".
  [[nodiscard]] std::expected<live::psyche::PsycheHandle, std::string> spawn_psyche(
      std::optional<std::string_view> session_id, std::optional<std::string_view> event) const;

  // The rest check, then the drop notes of every drop folder, then the echo
  // when the Psyche asked for one with ".more-done".
  [[nodiscard]] std::expected<PulseReport, std::string> pulse_tick(
      std::optional<std::string_view> session_id) const;

  // The commune folder, then the sign-off folder, each when set and not
  // naming a folder already listed.
  std::vector<std::filesystem::path> drop_dirs() const;

  // The manifest's history of the agent; empty without a [history] section
  // or when it cannot be taken.
  std::vector<std::string> capture_history(std::optional<std::string_view> session_id) const;

  // The echo role's output as the agent's next commune note; without a
  // commune folder nothing runs and it succeeds.
  [[nodiscard]] std::expected<void, std::string> echo_commune(
      std::optional<std::string_view> session_id) const;

  // `last_active_ms` of the Self's record set to now; failures ignored.
  void touch_last_active() const;

  // "id" = the name, then "session_id" when given.
  runtime::runner::TemplateVars template_vars(std::optional<std::string_view> session_id) const;

  // The entry point of the rest states: the transition, then the shell
  // cascade and the advertise signal after every stored change.
  [[nodiscard]] std::expected<std::optional<resting::RestTransition>, std::string> apply_rest_event(
      std::optional<std::string_view> session_id, resting::RestEvent event,
      std::uint64_t now_ms) const;

  // Notifications surfaced to the waking agent and the sync signal touched.
  // One that fails to surface is told of on standard error, once for the
  // life of the host and its copies.
  void on_wake() const;

  // The sign-off without a grace period.
  [[nodiscard]] std::expected<resting::SignoffOutcome, std::string> signoff(
      std::optional<std::string_view> session_id) const;

  const std::string& name() const { return name_; }
  const store::Home& home() const { return home_; }
  // The agent's own perch, where its rest state and markers are.
  std::filesystem::path self_perch() const { return home_.perch_dir(name_); }

 private:
  LiveHost(runtime::runner::AdapterRuntime runtime, std::string name, std::string project,
           runtime::manifest::Manifest manifest, std::optional<std::filesystem::path> commune_dir,
           std::optional<std::filesystem::path> signoff_dir, LifecycleConfig config,
           store::Home home);

  runtime::runner::AdapterRuntime runtime_;
  std::string name_;
  std::string project_;
  runtime::manifest::Manifest manifest_;
  std::optional<std::filesystem::path> commune_dir_;
  std::optional<std::filesystem::path> signoff_dir_;
  LifecycleConfig config_;
  store::Home home_;
  // Shared with the copies, as they host the same agent.
  std::shared_ptr<notif::FailureReports> failure_reports_;
};

// The record in `perch` set to status "offline"; failures ignored.
void mark_offline(const std::filesystem::path& perch);

}  // namespace mox::host::lifecycle
