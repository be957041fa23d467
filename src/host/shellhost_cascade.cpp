/*
 * Walks the shells recorded under an owner and moves them along with it: online shells are closed
 * when the owner goes offline, and offline ones are started again when it wakes if their adapter
 * still resolves to a persistent shell table. Each failure becomes one line of text, so a shell
 * that fails does not keep the others from their turn.
 */
#include <fmt/format.h>

#include "mox/store/shellinfo.hpp"
#include "shellhost.hpp"

namespace mox::host::shellhost {

namespace shellinfo = store::shellinfo;

std::optional<Shell> resolve_adapter(const std::vector<RegisteredAdapter>& adapters,
                                     const fs::path& adapters_dir, std::string_view adapter_name) {
  auto manifest = runtime::registry::resolve_adapter(adapters, adapters_dir, adapter_name);
  // An adapter of another kind is answered like a missing one, so callers need only test for a
  // table.
  if (!manifest || manifest->adapter.kind != runtime::manifest::AdapterKind::Shell)
    return std::nullopt;
  return manifest->shell;
}

std::vector<std::string> cascade(const store::Home& home, const fs::path& base,
                                 std::string_view owner,
                                 const std::vector<RegisteredAdapter>& adapters,
                                 const fs::path& adapters_dir, bool going_offline, bool waking) {
  std::vector<std::string> errors;
  for (const auto& [shell, info] : shellinfo::list_shells(base, owner)) {
    // An unresolved adapter does not stop a close, which takes the empty table; a relaunch needs
    // one.
    const auto table = shellhost::resolve_adapter(adapters, adapters_dir, info.adapter_name);
    if (going_offline && info.status == "online") {
      if (auto closed = close_shell(home, base, owner, shell, table); !closed)
        errors.push_back(fmt::format("{}: close: {}", shell, closed.error()));
    } else if (waking && info.status == "offline" && table && table->persistent) {
      if (auto started = relaunch_shell(home, base, owner, shell, info.adapter_name, *table);
          !started)
        errors.push_back(fmt::format("{}: relaunch: {}", shell, started.error()));
    }
  }
  return errors;
}

}  // namespace mox::host::shellhost
