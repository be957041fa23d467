#pragma once

#include <chrono>
#include <filesystem>

#include "mox/store/db_error.hpp"
#include "mox/store/sqlite.hpp"

// How every store database is opened: fixed open flags, the busy timeout from
// the environment, and the write-ahead log requested with a bounded retry.
namespace mox::store::db {

// MOX_REGISTRY_BUSY_TIMEOUT_MS as a strict unsigned decimal; unset, unusable or
// 0 gives 5000 ms. Read on every call.
std::chrono::milliseconds busy_timeout();

// Sets the busy timeout and asks for WAL, retrying up to 200 times while the
// file is busy or locked; a file kept busy throughout stays in its mode.
[[nodiscard]] DbResult<> configure_connection(sqlite::Connection& conn);

// Opens (creating when missing) and configures one store file. The caller
// prepares the folder first and runs its schema afterwards.
[[nodiscard]] DbResult<sqlite::Connection> open_file(const std::filesystem::path& path);

}  // namespace mox::store::db
