#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mox/msg/delivery.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/runtime/command_template.hpp"
#include "mox/runtime/session_runner.hpp"
#include "mox/store/home.hpp"
#include "mox/store/notifications.hpp"
#include "mox/store/visibility.hpp"

// Surfacing the notifications pending for an agent when it wakes: each one it
// may see, has not seen and did not see lately goes to it as a "notify" event
// block, is marked, and is announced to its shells. Synchronous throughout.
namespace mox::host::notif {

namespace fs = std::filesystem;

using store::notifications::NotifRecord;
using store::notifications::NotifStore;

// The wake path surfaces a notification again at most once an hour.
inline constexpr std::uint64_t kSurfaceIntervalMs = 3600000;

struct SubnetMembership {
  std::string name;
  bool hide_new_endpoints = false;
};

// What decides whether a viewer may see a subnet's notifications.
struct NotifMemberships {
  std::vector<SubnetMembership> subnets;  // in the order of the subnet record
  store::visibility::VisibilityStore visibility;
};

enum class NotifOutcomeKind {
  Delivered,    // handed to message delivery now; see `delivery`
  AlreadySeen,  // the viewer is in the notification's seen set
  TooSoon,      // surfaced less than the interval ago
  Hidden,       // the viewer may not see notifications of this subnet
  Failed,       // message delivery neither sent nor stored it; see `failure`
};

struct NotifOutcome {
  std::string notif_id;
  NotifOutcomeKind kind = NotifOutcomeKind::Delivered;
  std::optional<mox::msg::delivery::DeliveryOutcome> delivery;  // set for Delivered only
  std::string failure;                                          // set for Failed only

  friend bool operator==(const NotifOutcome&, const NotifOutcome&) = default;
};

// The notifications told of as failing to surface, by id, for as long as
// their host lives: a row that fails on one wake fails on the next ones too.
class FailureReports {
 public:
  // Each Failed outcome not told of before, on standard error:
  // "NOTIF_SURFACE_FAIL:{notif_id}:{viewer}: {failure}".
  void report(std::string_view viewer, const std::vector<NotifOutcome>& outcomes);

 private:
  platform::Mutex mutex_;
  std::set<std::string> reported_ MOX_GUARDED_BY(mutex_);
};

// The home's subnet and visibility records; never fails (missing reads as empty).
NotifMemberships load_memberships(const store::Home& home);

// False for a subnet the node is not a member of.
bool is_visible(const NotifMemberships& memberships, std::string_view viewer,
                std::string_view subnet);

// <EVENT type="notify" from=".." notif_id=".." subnet="..">BODY</EVENT>
std::string render_notify_event(const NotifRecord& row);

// The notification role's variables: notif_id, notif_from, notif_subnet, notif_body.
runtime::runner::TemplateVars hook_vars(const NotifRecord& row);

// The manifest role "notif" started detached with hook_vars; its pid, or the
// runner's error text.
[[nodiscard]] std::expected<std::uint32_t, std::string> run_notif_hook(
    const runtime::runner::SessionRunner& runner, const NotifRecord& row);

// Starts the "notif" role of every active shell adapter that one of the
// owner's shells under `base` uses, once per adapter; the home's "adapters"
// folder holds the registry. A role that cannot start is reported on
// standard error ("NOTIF_SHELL_RENDER_DROP:{notif_id}:{adapter}: {error}") and
// skipped. Returns how many started.
std::size_t notify_shells(const store::Home& home, const fs::path& base, std::string_view owner,
                          const NotifRecord& row);

// Subnet by subnet, row by row in the store's order: Hidden, AlreadySeen,
// TooSoon, else delivered to `viewer`. Only a delivery that reached the
// viewer or its spool marks the row seen and surfaced and announces it to the
// viewer's shells; a viewer that is nowhere to be found, or a text that
// neither reached it nor was stored (Failed), leaves the row pending for the
// next pass. `registry_dir` is the agent registry's folder and the base of the
// viewer's shells (the owlery). A store failure ends the call with its text.
[[nodiscard]] std::expected<std::vector<NotifOutcome>, std::string> surface_pending(
    NotifStore& store, const store::Home& home, std::string_view viewer,
    const NotifMemberships& memberships, const fs::path& registry_dir, std::uint64_t now_ms,
    std::uint64_t interval_ms);

}  // namespace mox::host::notif
