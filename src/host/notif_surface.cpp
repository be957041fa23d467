/*
 * Takes an agent's pending notifications from the store to the agent, leaving each row either
 * marked or still pending. Memberships are loaded beforehand; the pass then walks their subnets,
 * sorts out rows that are hidden, seen or too recent, and delivers the others one at a time. A
 * failed delivery is an outcome of its row, while a failed store call ends the whole pass. The
 * outcomes can then go to the failure reports, which print each failing notification once.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "mox/platform/diagnostic.hpp"
#include "mox/proto/event_block.hpp"
#include "mox/store/subnet.hpp"
#include "notif.hpp"

namespace mox::host::notif {

namespace {

using mox::msg::delivery::DeliveryOutcome;

// How long ago the row last surfaced; a time after now counts as just now.
std::uint64_t since_surfaced(std::uint64_t now_ms, std::int64_t last_surfaced_ms) {
  if (last_surfaced_ms < 0) {
    // The lowest 64-bit value has no positive counterpart, so 1 is added before negating and again
    // after. For -5 this gives 4 + 1 = 5, and with now at 100 the row surfaced 105 ms ago. A sum
    // that would overflow stops at the maximum instead of wrapping to a small age.
    const std::uint64_t before_epoch = static_cast<std::uint64_t>(-(last_surfaced_ms + 1)) + 1;
    return now_ms > std::numeric_limits<std::uint64_t>::max() - before_epoch
               ? std::numeric_limits<std::uint64_t>::max()
               : now_ms + before_epoch;
  }
  const auto last = static_cast<std::uint64_t>(last_surfaced_ms);
  return now_ms > last ? now_ms - last : 0;
}

std::int64_t stored_ms(std::uint64_t ms) {
  // A larger value would turn negative in the signed field and later read as a time before the
  // epoch.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

// Delivery that found nobody has not surfaced anything; marking the row
// would lose it for good.
bool reached_viewer(DeliveryOutcome outcome) {
  return outcome == DeliveryOutcome::Delivered || outcome == DeliveryOutcome::Spooled;
}

// Why the row is not surfaced now, if it is not.
std::optional<NotifOutcomeKind> judge(const NotifRecord& row, bool visible, std::string_view viewer,
                                      std::uint64_t now_ms, std::uint64_t interval_ms) {
  // The order decides which reason is given: a hidden row is Hidden even if the viewer has seen
  // it.
  if (!visible) return NotifOutcomeKind::Hidden;
  if (row.seen.contains(std::string(viewer))) return NotifOutcomeKind::AlreadySeen;
  // The time belongs to the row, not to the viewer, so surfacing it for one agent holds it back
  // for the others too. With an interval of 3600000 and a last time of 1000000, the row is too
  // soon at 4599999 and due at 4600000. An interval of 0 holds nothing back.
  if (since_surfaced(now_ms, row.last_surfaced_ms) < interval_ms) return NotifOutcomeKind::TooSoon;
  return std::nullopt;
}

// Delivers the row's event block; once it reached the viewer or its spool,
// marks the row and tells the viewer's shells. A store failure is the error.
[[nodiscard]] std::expected<NotifOutcome, std::string> surface_row(
    NotifStore& store, const store::Home& home, std::string_view viewer, const NotifRecord& row,
    const fs::path& registry_dir, std::uint64_t now_ms) {
  auto delivered = mox::msg::delivery::deliver(home, viewer, row.from_id, render_notify_event(row),
                                               registry_dir);
  // Returned as a value, not as an error, so the pass goes on with the next row; nothing has been
  // marked yet.
  if (!delivered)
    return NotifOutcome{row.notif_id, NotifOutcomeKind::Failed, std::nullopt,
                        delivered.error().to_string()};
  const NotifOutcome outcome{row.notif_id, NotifOutcomeKind::Delivered, *delivered, {}};
  // The kind is Delivered here even though nobody was reached; only the delivery field tells the
  // two apart.
  if (!reached_viewer(*delivered)) return outcome;
  // Marking waits for the delivery, as a row marked first would be lost if the delivery failed.
  // Seen comes before surfaced, so if the second mark fails the viewer is still not sent the row
  // again.
  if (auto seen = store.mark_seen(row.notif_id, viewer); !seen)
    return std::unexpected(fmt::format("mark seen: {}", seen.error().to_string()));
  if (auto touched = store.mark_surfaced(row.notif_id, stored_ms(now_ms)); !touched)
    return std::unexpected(fmt::format("touch surfaced: {}", touched.error().to_string()));
  // The count is not needed here; a role that cannot start reports itself.
  (void)notify_shells(home, registry_dir, viewer, row);
  return outcome;
}

}  // namespace

void FailureReports::report(std::string_view viewer, const std::vector<NotifOutcome>& outcomes) {
  // Held across the check and the print, since copies of a host share this object and could
  // otherwise print at the same time.
  platform::LockGuard lock(mutex_);
  for (const auto& outcome : outcomes) {
    if (outcome.kind != NotifOutcomeKind::Failed) continue;
    // The key is the notification id alone, and it is never removed: a later failure of the same
    // id stays silent even if its text differs.
    if (!reported_.insert(outcome.notif_id).second) continue;
    platform::diagnostic::print(
        "NOTIF_SURFACE_FAIL:", fmt::format("{}:{}: {}", outcome.notif_id, viewer, outcome.failure));
  }
}

NotifMemberships load_memberships(const store::Home& home) {
  NotifMemberships memberships;
  for (auto& subnet : store::subnet::SubnetStore::load(home).subnets)
    memberships.subnets.push_back({std::move(subnet.name), subnet.hide_new_endpoints});
  memberships.visibility = store::visibility::VisibilityStore::load(home);
  return memberships;
}

bool is_visible(const NotifMemberships& memberships, std::string_view viewer,
                std::string_view subnet) {
  // A subnet missing from the memberships has no settings to judge by and counts as not visible.
  const auto found = std::ranges::find(memberships.subnets, subnet, &SubnetMembership::name);
  if (found == memberships.subnets.end()) return false;
  return !memberships.visibility.is_hidden(viewer, subnet, found->hide_new_endpoints);
}

std::string render_notify_event(const NotifRecord& row) {
  return proto::event_block::render_event(
      "notify", {{"from", row.from_id}, {"notif_id", row.notif_id}, {"subnet", row.subnet}},
      row.body);
}

std::expected<std::vector<NotifOutcome>, std::string> surface_pending(
    NotifStore& store, const store::Home& home, std::string_view viewer,
    const NotifMemberships& memberships, const fs::path& registry_dir, std::uint64_t now_ms,
    std::uint64_t interval_ms) {
  std::vector<NotifOutcome> outcomes;
  for (const auto& subnet : memberships.subnets) {
    auto rows = store.list_active(subnet.name);
    // Rows handled before this point stay delivered and marked in the store; only their outcomes
    // are lost with the error.
    if (!rows) return std::unexpected(fmt::format("undismissed: {}", rows.error().to_string()));
    if (rows->empty()) continue;
    // Depends on viewer and subnet alone, so one answer serves all rows of the subnet.
    const bool visible = is_visible(memberships, viewer, subnet.name);
    for (const auto& row : *rows) {
      if (auto judged = judge(row, visible, viewer, now_ms, interval_ms)) {
        outcomes.push_back({row.notif_id, *judged, std::nullopt, {}});
        continue;
      }
      auto surfaced = surface_row(store, home, viewer, row, registry_dir, now_ms);
      if (!surfaced) return std::unexpected(std::move(surfaced.error()));
      outcomes.push_back(std::move(*surfaced));
    }
  }
  return outcomes;
}

}  // namespace mox::host::notif
