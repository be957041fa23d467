#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "mox/store/db_error.hpp"
#include "mox/store/spool.hpp"
#include "mox/store/sqlite.hpp"

// The steps of the spool's calls: the clock they read, the purge of expired
// rows and the marker.
namespace mox::store::spool {

// drain, with the current second given by the caller.
[[nodiscard]] DbResult<std::vector<SpoolMessage>> drain_at(const std::filesystem::path& folder,
                                                           std::int64_t now_secs);

// Deletes rows whose lifetime ended before `now_secs`; a row is kept through
// its last second, created_at + ttl_seconds.
[[nodiscard]] DbResult<> purge_expired(sqlite::Connection& conn, std::int64_t now_secs);

// Creates or empties ".has-messages"; failures are ignored.
void touch_marker(const std::filesystem::path& folder);

// The wall clock in whole seconds since the Unix epoch.
std::int64_t now_secs();

}  // namespace mox::store::spool
