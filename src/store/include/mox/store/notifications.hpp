#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/store/db_error.hpp"
#include "mox/store/home.hpp"
#include "mox/store/sqlite.hpp"

// The node-wide notification table "notifs.db". Rows arrive from outside; this
// store lists them, and records who has seen them and when they last surfaced.
namespace mox::store::notifications {

struct NotifRecord {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::string body;
  std::int64_t created_ms = 0;
  bool dismissed = false;
  std::set<std::string> seen;
  std::int64_t last_surfaced_ms = 0;

  friend bool operator==(const NotifRecord&, const NotifRecord&) = default;
};

// The stored form of `seen`: a JSON array of strings; anything else reads as empty.
std::set<std::string> parse_seen(std::string_view text);
// Compact JSON, members in ascending byte order. Members must be UTF-8.
std::string serialize_seen(const std::set<std::string>& seen);

// One connection to the file, owned for the store's life; one thread at a time.
class NotifStore {
 public:
  // The store in the home's identity folder.
  [[nodiscard]] static DbResult<NotifStore> open(const Home& home);
  // Creates the parent folder and the table when missing.
  [[nodiscard]] static DbResult<NotifStore> open_at(const std::filesystem::path& path);

  // Undismissed rows of exactly that subnet, oldest first, ties by id. Rows
  // that do not decode are left out; a failure while reading them is the error.
  [[nodiscard]] DbResult<std::vector<NotifRecord>> list_active(std::string_view subnet);
  // A row that does not decode is an error here.
  [[nodiscard]] DbResult<std::optional<NotifRecord>> get(std::string_view notif_id);
  // Moves last_surfaced_ms forward only; true when the row changed.
  [[nodiscard]] DbResult<bool> mark_surfaced(std::string_view notif_id, std::int64_t now_ms);
  // True when the viewer was newly added to the row's seen set.
  [[nodiscard]] DbResult<bool> mark_seen(std::string_view notif_id, std::string_view viewer);

 private:
  explicit NotifStore(sqlite::Connection conn) : conn_(std::move(conn)) {}
  // The clause is always one of this store's constants, never a value.
  [[nodiscard]] DbResult<std::vector<NotifRecord>> query_where(
      std::string_view clause, std::span<const sqlite::Value> params);

  sqlite::Connection conn_;
};

}  // namespace mox::store::notifications
