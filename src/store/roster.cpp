#include "mox/store/roster.hpp"

#include <algorithm>

#include "record_file.hpp"

namespace mox::store::roster {

std::string RosterStoreError::to_string() const { return "roster store io: " + message; }

RosterStore RosterStore::load(const Home& home) {
  return record_file::load<RosterStore>(home.roster_path()).value_or(RosterStore{});
}

std::expected<void, RosterStoreError> RosterStore::save(const Home& home) const {
  if (auto written = record_file::save<RosterStore>(home.roster_path(), render(*this)); !written)
    return std::unexpected(RosterStoreError{written.error().to_string()});
  return {};
}

RosterEntry* RosterStore::find(std::string_view subnet, std::string_view pubkey_hex) {
  auto at = std::find_if(members.begin(), members.end(), [&](const RosterEntry& member) {
    return member.subnet == subnet && member.pubkey_hex == pubkey_hex;
  });
  return at == members.end() ? nullptr : &*at;
}

UpsertOutcome RosterStore::upsert(RosterEntry entry) {
  RosterEntry* member = find(entry.subnet, entry.pubkey_hex);
  if (!member) {
    members.push_back(std::move(entry));
    return UpsertOutcome::Inserted;
  }
  if (entry.lease_epoch <= member->lease_epoch) return UpsertOutcome::Stale;
  *member = std::move(entry);
  return UpsertOutcome::Replaced;
}

void RosterStore::upsert_member(std::string_view subnet, std::string_view pubkey_hex,
                                std::string_view label, std::string_view machine_id,
                                std::optional<record::json::Value> address,
                                std::string_view last_seen, std::uint64_t lease_epoch) {
  RosterEntry entry{
      std::string(pubkey_hex), std::string(subnet),    std::string(label), std::string(machine_id),
      std::move(address),      std::string(last_seen), lease_epoch};
  if (RosterEntry* member = find(subnet, pubkey_hex))
    *member = std::move(entry);
  else
    members.push_back(std::move(entry));
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(), [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
}

bool RosterStore::tombstone(std::string_view subnet, std::string_view pubkey_hex,
                            std::string_view stamp) {
  if (is_tombstoned(subnet, pubkey_hex)) return true;
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
  return false;
}

std::string render(const RosterStore& store) {
  return record::json::dump_pretty(record::to_json(store));
}

}  // namespace mox::store::roster
