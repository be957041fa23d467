/*
 * Announces one notification to an agent's shells by starting the "notif" role of their adapters
 * as detached processes. The shells give the adapter names, the registry gives the manifests that
 * match, and each match is started with the row's id, sender, subnet and body as variables. A
 * start that fails is printed and the loop goes on.
 */
#include <fmt/format.h>

#include <set>

#include "mox/platform/diagnostic.hpp"
#include "mox/runtime/registry.hpp"
#include "mox/store/shellinfo.hpp"
#include "notif.hpp"

namespace mox::host::notif {

runtime::runner::TemplateVars hook_vars(const NotifRecord& row) {
  return {{"notif_id", row.notif_id},
          {"notif_from", row.from_id},
          {"notif_subnet", row.subnet},
          {"notif_body", row.body}};
}

std::expected<std::uint32_t, std::string> run_notif_hook(
    const runtime::runner::SessionRunner& runner, const NotifRecord& row) {
  auto pid = runner.spawn_detached("notif", hook_vars(row));
  if (!pid) return std::unexpected(pid.error().to_string());
  return *pid;
}

std::size_t notify_shells(const store::Home& home, const fs::path& base, std::string_view owner,
                          const NotifRecord& row) {
  const auto shells = store::shellinfo::list_shells(base, owner);
  if (shells.empty()) return 0;
  std::set<std::string, std::less<>> adapter_names;
  // The set folds repeats: shells using adapters x, x and y leave two names, so at most x and y
  // are looked for.
  for (const auto& [folder, info] : shells) adapter_names.insert(info.adapter_name);

  // One start per adapter, however many of the owner's shells use it.
  std::size_t started = 0;
  for (const auto& adapter : runtime::registry::list_adapters(home.adapters_dir())) {
    // An adapter without a "notif" role is passed over silently; only a role that exists and fails
    // to start is printed.
    if (adapter.record.kind != runtime::manifest::AdapterKind::Shell ||
        !adapter_names.contains(adapter.record.name) || !adapter.manifest.session.notif)
      continue;
    const runtime::runner::AdapterRuntime runtime(adapter.manifest);
    if (auto pid = run_notif_hook(runtime, row)) {
      ++started;
    } else {
      platform::diagnostic::print(
          "NOTIF_SHELL_RENDER_DROP:",
          fmt::format("{}:{}: {}", row.notif_id, adapter.record.name, pid.error()));
    }
  }
  return started;
}

}  // namespace mox::host::notif
