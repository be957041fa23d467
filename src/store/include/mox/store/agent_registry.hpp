#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mox/store/db_error.hpp"
#include "mox/store/sqlite.hpp"

// The agent registry ".registry": the listening address and process id of each
// agent that takes messages over TCP. The folder is the one that holds the file
// (callers pass the owlery, so the perches sit beside it). Every call opens its
// own connection. Rows are written by the agents' side, never here.
namespace mox::store::agent_registry {

// Creates the folder when it can (a failure shows up as the open failing) and the table.
[[nodiscard]] DbResult<sqlite::Connection> open(const std::filesystem::path& folder);

// Any failure, a missing row or an undecodable value gives none.
std::optional<std::uint32_t> agent_pid(std::string_view id, const std::filesystem::path& folder);
std::optional<std::string> agent_address(std::string_view id, const std::filesystem::path& folder);

// Prunes dead agents (ignoring how that went), then reads the address.
std::optional<std::string> lookup_agent(std::string_view id, const std::filesystem::path& folder);

// Deleting an id with no row succeeds.
[[nodiscard]] DbResult<> delete_agent(std::string_view id, const std::filesystem::path& folder);

// Deletes the rows of agents that are not alive, and those whose id is no
// endpoint id (no path is built from such an id). Rows that do not decode (a pid
// outside 0..4294967295, for one) are never pruned.
[[nodiscard]] DbResult<> prune_dead_agents(const std::filesystem::path& folder);

}  // namespace mox::store::agent_registry
