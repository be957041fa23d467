#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "live_host_parts.hpp"
#include "mox/host/live_host.hpp"
#include "mox/host/resting.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/folders.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/runtime/registry.hpp"
#include "mox/store/notifications.hpp"
#include "notif.hpp"
#include "rest_steps.hpp"
#include "shellhost.hpp"

namespace mox::host::resting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSyncPullNow = "sync-pull-now";
constexpr std::string_view kAdvertiseNow = "advertise-now";

}  // namespace

void on_wake(const store::Home& home, std::string_view name, notif::FailureReports& reports) {
  if (auto store = store::notifications::NotifStore::open(home)) {
    const auto memberships = notif::load_memberships(home);
    // A row that did not surface stays pending for the next wake, and so does
    // every row after a store failure.
    if (auto outcomes = notif::surface_pending(*store, home, name, memberships, home.owlery_dir(),
                                               lifecycle::now_ms(), notif::kSurfaceIntervalMs))
      reports.report(name, *outcomes);
  }
  // The signal is a hint nothing here waits on; the wake stands without it.
  (void)touch_signal_file(home.identity_dir() / kSyncPullNow);
}

void cascade_shells(const store::Home& home, std::string_view name,
                    const RestTransition& transition) {
  const bool going_offline = transition.to == RestState::Suspended;
  const bool waking = transition.to == RestState::Active && transition.from != RestState::Active;
  if (!going_offline && !waking) return;
  const auto adapters = runtime::registry::list_adapters(home.adapters_dir());
  for (const std::string& error : shellhost::cascade(home, home.owlery_dir(), name, adapters,
                                                     home.adapters_dir(), going_offline, waking))
    platform::diagnostic::print("SHELL_CASCADE_WARN:", fmt::format("{}: {}", name, error));
}

platform::IoResult<> touch_signal_file(const fs::path& path) {
  if (path.has_parent_path())
    if (auto made = platform::folders::create_private(path.parent_path()); !made) return made;
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(platform::IoError::from_errno(errno));
  return {};
}

void signal_advertise_now(const store::Home& home) {
  // The signal is a hint nothing here waits on; the transition stands without it.
  (void)touch_signal_file(home.identity_dir() / kAdvertiseNow);
}

}  // namespace mox::host::resting
