/*
 * Keeps a roster of members and tombstones, read from and written to one JSON file. Parsing also
 * sets aside the raw text of each member's address, keyed by subnet and public key. Rendering puts
 * that text back while it still means the same value, so an address nobody changed keeps its
 * stored spelling. Edits touch only the store in memory until save is called.
 */
#include "mox/store/roster.hpp"

#include <algorithm>

#include "mox/record/json_text.hpp"
#include "record_file.hpp"

namespace mox::store::roster {

std::string RosterStoreError::to_string() const { return "roster store io: " + message; }

namespace {

using Json = record::json::Value;

// Each member's address text, paired with the member read from the same place.
void keep_address_texts(RosterStore& store, std::string_view text) {
  const auto members = record::json::field_text(text, "members", 0);
  if (!members) return;
  const auto elements = record::json::element_texts(*members);
  // Raw elements and parsed members are paired by index, so this must run before anything reorders
  // or edits `members`. If two members share a subnet and key, try_emplace keeps the text of the
  // first.
  for (std::size_t i = 0; i < elements.size() && i < store.members.size(); ++i) {
    const auto address = record::json::field_text(elements[i], "address", 4);
    const RosterEntry& member = store.members[i];
    if (address && member.address)
      store.stored_address_texts.try_emplace({member.subnet, member.pubkey_hex}, *address);
  }
}

// The stored text of the member's address, while the address still equals it.
const std::string* kept_address_text(const RosterStore& store, const RosterEntry& member) {
  if (!member.address) return nullptr;
  const auto found = store.stored_address_texts.find({member.subnet, member.pubkey_hex});
  if (found == store.stored_address_texts.end()) return nullptr;
  // Compares values, not spelling. Once a caller has put a different address in the member, the
  // old text no longer matches and the member is written from its current value.
  const auto stored = record::json::parse(found->second);
  if (!stored || !record::json::same_value(*stored, *member.address)) return nullptr;
  return &found->second;
}

// The member as compact text, its address as stored when it was kept.
std::string member_text(const RosterEntry& member, const std::string* address) {
  const Json fields = record::to_json(member);
  std::string out = "{";
  for (const auto& [key, value] : fields.items()) {
    // `out` holds just the opening brace until a field is written, so a size above 1 means a comma
    // is due.
    if (out.size() > 1) out += ',';
    out += record::json::dump_compact(Json(key));
    out += ':';
    out += key == "address" && address ? *address : record::json::dump_compact(value);
  }
  return out + '}';
}

}  // namespace

RosterStore RosterStore::load(const Home& home) {
  const auto text = record_file::read_text(home.roster_path());
  // Text that cannot be read and text that does not parse both give an empty store, so callers get
  // no error from here.
  if (!text) return {};
  return from_text(*text).value_or(RosterStore{});
}

std::optional<RosterStore> RosterStore::from_text(std::string_view text) {
  auto store = record::from_text<RosterStore>(text, record::json::RepeatedKeys::Refuse);
  if (!store) return std::nullopt;
  // Needs the original text, because the parsed values no longer carry their spelling.
  keep_address_texts(*store, text);
  return std::move(*store);
}

std::expected<void, RosterStoreError> RosterStore::save(const Home& home) const {
  if (auto written = record_file::save<RosterStore>(home.roster_path(), render(*this)); !written)
    return std::unexpected(RosterStoreError{written.error().to_string()});
  return {};
}

// Returns a pointer into `members`, or null when no entry matches both parts. Adding or removing
// members may invalidate it, so use it at once.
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
  // Only a strictly newer epoch replaces: against a stored epoch of 5, an entry with 5 is Stale
  // and one with 6 is Replaced. Tombstones are not consulted here.
  if (entry.lease_epoch <= member->lease_epoch) return UpsertOutcome::Stale;
  *member = std::move(entry);
  return UpsertOutcome::Replaced;
}

// Unlike upsert, this overwrites an existing member whatever its lease epoch is.
void RosterStore::upsert_member(std::string_view subnet, std::string_view pubkey_hex,
                                std::string_view label, std::string_view machine_id,
                                std::optional<record::json::Value> address,
                                std::string_view last_seen, std::uint64_t lease_epoch) {
  // Filled by position, with the public key ahead of the subnet, the reverse of the parameter
  // order.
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

// Returns whether the pair was already tombstoned. A repeated call keeps the first stamp, and the
// matching member, if there is one, stays in `members`.
bool RosterStore::tombstone(std::string_view subnet, std::string_view pubkey_hex,
                            std::string_view stamp) {
  if (is_tombstoned(subnet, pubkey_hex)) return true;
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
  return false;
}

// Laid out from compact text, as the writer lays out the same value.
std::string render(const RosterStore& store) {
  // The outer object is assembled by hand because kept address text has to go in verbatim, which a
  // dump of the whole store would not allow.
  std::string out = "{\"members\":[";
  for (const RosterEntry& member : store.members) {
    // After a member the text ends in '}', so a trailing '[' marks the first one, which takes no
    // comma.
    if (out.back() != '[') out += ',';
    out += member_text(member, kept_address_text(store, member));
  }
  out += "],\"tombstones\":";
  out += record::json::dump_compact(record::to_json(store.tombstones));
  out += '}';
  return record::json::indent_text(out, 0);
}

}  // namespace mox::store::roster
