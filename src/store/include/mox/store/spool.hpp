#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/store/db_error.hpp"
#include "mox/store/sqlite.hpp"

// The queue of messages waiting for one endpoint: "spool.db" in its folder,
// with the marker ".has-messages" beside it. Every call opens its own connection.
namespace mox::store::spool {

struct SpoolMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // whole seconds since the Unix epoch

  friend bool operator==(const SpoolMessage&, const SpoolMessage&) = default;
};

// Creates the folder when missing, then the tables, adding columns an older file lacks.
[[nodiscard]] DbResult<sqlite::Connection> open(const std::filesystem::path& folder);

// Queues one message (never expiring) and then touches the marker. A sender
// id or body that is not UTF-8 is refused: it could never be read back.
[[nodiscard]] DbResult<> enqueue(const std::filesystem::path& folder, std::string_view from_id,
                                 std::string_view body);

// Removes expired rows, then returns the undelivered ones that were not set
// aside, in enqueue order. A row that does not decode is the error, with its
// id in `DbError::row`.
[[nodiscard]] DbResult<std::vector<SpoolMessage>> drain(const std::filesystem::path& folder);

// Marks all ids delivered in one transaction, or none of them. An empty list
// touches nothing on disk.
[[nodiscard]] DbResult<> mark_delivered(const std::filesystem::path& folder,
                                        std::span<const std::int64_t> ids);

// Takes one row out of the queue without delivering it, keeping why in its
// `failure` column; an id with no row changes nothing.
[[nodiscard]] DbResult<> set_aside(const std::filesystem::path& folder, std::int64_t id,
                                   std::string_view failure);

}  // namespace mox::store::spool
