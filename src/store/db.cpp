/*
 * Opens SQLite files for reading and writing, creating them if needed, and returns a connection
 * only after its busy timeout and journal mode have been dealt with.
 */
#include "mox/store/db.hpp"

#include <sqlite3.h>

#include <thread>

#include "mox/platform/env.hpp"

namespace mox::store::db {

namespace {

constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
constexpr int kWalAttempts = 200;

}  // namespace

std::chrono::milliseconds busy_timeout() {
  // Past what a duration holds it is the longest; SQLite clamps far below that anyway.
  const auto value = platform::env::get_millis("MOX_REGISTRY_BUSY_TIMEOUT_MS");
  // Zero counts as unset, so it gives the default of 5000 ms and does not turn waiting off.
  if (!value || value->count() == 0) return kDefaultBusyTimeout;
  return *value;
}

DbResult<> configure_connection(sqlite::Connection& conn) {
  // Set first, so that the journal mode switch below already runs under it.
  if (auto set = conn.set_busy_timeout(busy_timeout()); !set) return set;
  for (int attempt = 0; attempt < kWalAttempts; ++attempt) {
    auto switched = conn.execute("PRAGMA journal_mode = 'WAL'");
    if (switched) return {};
    if (!switched.error().is_busy_or_locked()) return switched;
    // Pauses cycle from 5 to 14 ms, 95 ms per ten attempts, so 200 attempts sleep about 1.9 s on
    // top of the busy timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt % 10 + 5));
  }
  // A file still locked after the last attempt is no failure: the connection is used in the
  // journal mode the file already has.
  return {};
}

DbResult<sqlite::Connection> open_file(const std::filesystem::path& path) {
  // NOMUTEX drops SQLite's lock around the connection, so two threads must not use one connection
  // at the same time.
  auto conn = sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  if (auto configured = configure_connection(*conn); !configured)
    return std::unexpected(configured.error());
  return conn;
}

}  // namespace mox::store::db
