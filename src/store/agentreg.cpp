/*
 * Keeps agent ids, addresses and pids in an SQLite table in the file `.registry` of a given
 * folder. Each operation opens its own connection through open, which also creates the table, so
 * calls share nothing but the file. The getters turn a failure into an empty result, while delete
 * and prune return the error. Looking up an agent prunes dead ones first and then reads over a
 * second connection.
 */
#include "mox/store/agentreg.hpp"

#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "mox/store/db.hpp"
#include "mox/store/perch.hpp"

namespace mox::store::agentreg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";

DbResult<std::uint32_t> decode_pid(const sqlite::Statement& row, int column) {
  auto pid = row.integer(column);
  if (!pid) return std::unexpected(pid.error());
  // SQLite integers are signed and 64 bits wide, so the range is checked before the cast:
  // 4294967296 would otherwise become pid 0, and -1 would become 4294967295.
  if (*pid < 0 || *pid > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DbError::decode(column, "integer out of range"));
  }
  return static_cast<std::uint32_t>(*pid);
}

// The first row of a query for `id`; none when there is no row or anything fails.
std::optional<sqlite::Statement> first_row(sqlite::Connection& conn, std::string_view sql,
                                           std::string_view id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::nullopt;
  const sqlite::Value params[] = {id};
  if (!stmt->bind_all(params) || !stmt->step().value_or(false)) return std::nullopt;
  // The statement is handed back still standing on its row, so callers read columns without
  // stepping. They declare it after the connection, which therefore outlives it.
  return std::move(*stmt);
}

}  // namespace

DbResult<sqlite::Connection> open(const fs::path& folder) {
  std::error_code ignored;
  // The error can be dropped because opening a file in a folder that does not exist fails just
  // below, and that error is returned.
  fs::create_directories(folder, ignored);
  auto conn = db::open_file(folder / ".registry");
  if (!conn) return conn;
  if (auto created = conn->execute(kCreateTable); !created) return std::unexpected(created.error());
  return conn;
}

std::optional<std::uint32_t> agent_pid(std::string_view id, const fs::path& folder) {
  auto conn = open(folder);
  if (!conn) return std::nullopt;
  auto row = first_row(*conn, "SELECT pid FROM agents WHERE id = ?1", id);
  if (!row) return std::nullopt;
  auto pid = decode_pid(*row, 0);
  if (!pid) return std::nullopt;
  return *pid;
}

std::optional<std::string> agent_address(std::string_view id, const fs::path& folder) {
  auto conn = open(folder);
  if (!conn) return std::nullopt;
  auto row = first_row(*conn, "SELECT address FROM agents WHERE id = ?1", id);
  if (!row) return std::nullopt;
  auto address = row->text(0);
  if (!address) return std::nullopt;
  return std::move(*address);
}

std::optional<std::string> lookup_agent(std::string_view id, const fs::path& folder) {
  (void)prune_dead_agents(folder);
  // An agent found dead has lost its row by now and yields none. When pruning failed, the address
  // is still read and may belong to a dead agent.
  return agent_address(id, folder);
}

DbResult<> delete_agent(std::string_view id, const fs::path& folder) {
  auto conn = open(folder);
  if (!conn) return std::unexpected(conn.error());
  // An unknown id matches no row, which SQL does not treat as an error.
  return conn->execute("DELETE FROM agents WHERE id = ?1", {id});
}

DbResult<> prune_dead_agents(const fs::path& folder) {
  auto conn = open(folder);
  if (!conn) return std::unexpected(conn.error());
  std::vector<std::pair<std::string, std::uint32_t>> agents;
  {
    // The inner block ends the read statement before the verdicts and deletes, so no cursor stays
    // open on the table while rows are removed from it.
    auto stmt = conn->prepare("SELECT id, pid FROM agents");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = stmt->text(0);
      auto pid = decode_pid(*stmt, 1);
      // A row whose id or pid does not decode is skipped: it gets no verdict and stays in the
      // table.
      if (id && pid) agents.emplace_back(std::move(*id), *pid);
    }
  }
  // Every verdict is taken before the first delete.
  std::vector<std::string> dead;
  for (auto& [id, pid] : agents) {
    if (!perch::is_agent_alive(id, pid, folder)) dead.push_back(std::move(id));
  }
  // No transaction spans the loop, so when one delete fails the earlier ones stand and the rest
  // wait for the next prune.
  for (const auto& id : dead) {
    if (auto deleted = conn->execute("DELETE FROM agents WHERE id = ?1", {id}); !deleted)
      return deleted;
  }
  return {};
}

}  // namespace mox::store::agentreg
