#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mox/record/json.hpp"
#include "mox/record/record.hpp"
#include "mox/store/home.hpp"

// The members of this node's subnets and the tombstones it was told about,
// kept in identity/roster.json. Loaded whole, changed in memory, saved whole.
namespace mox::store::roster {

// One node in one subnet; keyed by (subnet, pubkey_hex).
struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<record::json::Value> address;  // the peer network's own form, kept as given
  std::string last_seen;
  std::uint64_t lease_epoch = 0;

  static constexpr std::string_view record_name = "RosterEntry";
  static constexpr auto record_fields() {
    return std::tuple{record::required("pubkey_hex", &RosterEntry::pubkey_hex),
                      record::required("subnet", &RosterEntry::subnet),
                      record::required("label", &RosterEntry::label),
                      record::required("machine_id", &RosterEntry::machine_id),
                      record::optional("address", &RosterEntry::address).omit_if_empty(),
                      record::required("last_seen", &RosterEntry::last_seen),
                      record::required("lease_epoch", &RosterEntry::lease_epoch)};
  }

  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  static constexpr std::string_view record_name = "Tombstone";
  static constexpr auto record_fields() {
    return std::tuple{record::required("pubkey_hex", &Tombstone::pubkey_hex),
                      record::required("subnet", &Tombstone::subnet),
                      record::required("stamp", &Tombstone::stamp)};
  }

  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

struct RosterStoreError {
  std::string message;  // of the failed file operation

  // "roster store io: {}".
  std::string to_string() const;
};

enum class UpsertOutcome { Inserted, Replaced, Stale };

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  // The text of each member's address as the file held it, by (subnet,
  // pubkey_hex): written back while the member's address still equals it,
  // so that its numbers keep their exact form (1e300, -0).
  std::map<std::pair<std::string, std::string>, std::string> stored_address_texts{};

  static constexpr std::string_view record_name = "RosterStore";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("members", &RosterStore::members),
                      record::defaulted("tombstones", &RosterStore::tombstones)};
  }

  // The home's roster; never fails: a missing or faulty file reads as the empty store.
  static RosterStore load(const Home& home);
  // The store a file's text holds, its address texts kept; none when it holds none.
  static std::optional<RosterStore> from_text(std::string_view text);

  [[nodiscard]] std::expected<void, RosterStoreError> save(const Home& home) const;

  // The first member with this key, for reading or changing in place.
  RosterEntry* find(std::string_view subnet, std::string_view pubkey_hex);

  // Replaces an existing member only for a strictly higher lease epoch.
  UpsertOutcome upsert(RosterEntry entry);
  // Replaces an existing member whatever the lease epochs, or appends.
  void upsert_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                     std::string_view machine_id, std::optional<record::json::Value> address,
                     std::string_view last_seen, std::uint64_t lease_epoch);

  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // Appends a tombstone unless one exists; returns whether one already did
  // (it then keeps its stamp). Members are left alone.
  bool tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
};

// The text of the store as it is written: pretty, two-space indent, stored
// address texts as they were read.
std::string render(const RosterStore& store);

}  // namespace mox::store::roster
