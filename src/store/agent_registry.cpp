#include "mox/store/agent_registry.hpp"

#include <utility>
#include <vector>

#include "mox/platform/folders.hpp"
#include "mox/proto/endpoint.hpp"
#include "mox/store/db.hpp"
#include "mox/store/perch.hpp"
#include "perch_places.hpp"

namespace mox::store::agent_registry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";

// The one column of the first row of a query for `id`; none when there is no
// row, it does not decode or anything fails.
template <class Column>
std::optional<Column> first_of(sqlite::Connection& conn, std::string_view sql,
                               std::string_view id) {
  const sqlite::Value params[] = {id};
  auto stmt = conn.query(sql, params);
  if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
  auto row = stmt->row<Column>();
  if (!row) return std::nullopt;
  return std::get<0>(std::move(*row));
}

}  // namespace

DbResult<sqlite::Connection> open(const fs::path& folder) {
  // A folder that could not be made fails the open of the file in it, which is returned.
  (void)platform::folders::create_private(folder);
  auto conn = db::open_file(folder / ".registry");
  if (!conn) return conn;
  if (auto created = conn->execute(kCreateTable); !created) return std::unexpected(created.error());
  return conn;
}

std::optional<std::uint32_t> agent_pid(std::string_view id, const fs::path& folder) {
  auto conn = open(folder);
  if (!conn) return std::nullopt;
  return first_of<std::uint32_t>(*conn, "SELECT pid FROM agents WHERE id = ?1", id);
}

std::optional<std::string> agent_address(std::string_view id, const fs::path& folder) {
  auto conn = open(folder);
  if (!conn) return std::nullopt;
  return first_of<std::string>(*conn, "SELECT address FROM agents WHERE id = ?1", id);
}

std::optional<std::string> lookup_agent(std::string_view id, const fs::path& folder) {
  // Pruning is housekeeping: a registry that fails it fails the read below as well.
  (void)prune_dead_agents(folder);
  return agent_address(id, folder);
}

DbResult<> delete_agent(std::string_view id, const fs::path& folder) {
  auto conn = open(folder);
  if (!conn) return std::unexpected(conn.error());
  return conn->execute("DELETE FROM agents WHERE id = ?1", {id});
}

DbResult<> prune_dead_agents(const fs::path& folder) {
  auto conn = open(folder);
  if (!conn) return std::unexpected(conn.error());
  std::vector<std::tuple<std::string, std::uint32_t>> agents;
  {
    auto stmt = conn->prepare("SELECT id, pid FROM agents");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (auto agent = stmt->row<std::string, std::uint32_t>()) agents.push_back(std::move(*agent));
    }
  }
  // Every verdict is taken before the first delete. An id that is no endpoint
  // id names no perch: building a path from it could reach outside the folder.
  std::vector<std::string> dead;
  for (auto& [id, pid] : agents) {
    if (!proto::endpoint::validate_endpoint_id(id) || !perch::is_agent_alive(id, pid, folder))
      dead.push_back(std::move(id));
  }
  for (const auto& id : dead) {
    if (auto deleted = conn->execute("DELETE FROM agents WHERE id = ?1", {id}); !deleted)
      return deleted;
  }
  return {};
}

}  // namespace mox::store::agent_registry
