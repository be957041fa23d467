/*
 * Turns roster snapshots and lists of seed records into bytes and back. The writers and readers
 * mirror each other field by field, so a change to the order on one side needs the same change on
 * the other. A decoder takes its fields from one Reader running through the body; the first field
 * that fails, or a byte left after the last item, discards everything read so far.
 */
#include "seedproof_bodies.hpp"

#include "mox/platform/text.hpp"
#include "mox/record/json.hpp"

namespace mox::net::seedproofx {

namespace json = record::json;

namespace {

using platform::text::bytes_of;

// A view of the same bytes, not a copy, so it is valid only as long as they are.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An absent or null address is written as no address.
std::string address_text(const std::optional<json::Value>& address) {
  if (!address || address->is_null()) return {};
  return json::dump_compact(*address);
}

std::optional<RosterEntry> read_member(Reader& reader) {
  RosterEntry member;
  auto pubkey_hex = reader.text();
  auto subnet = reader.text();
  auto label = reader.text();
  auto machine_id = reader.text();
  auto address = reader.field();
  auto last_seen = reader.text();
  auto lease_epoch = reader.u64();
  // One missing field refuses the member, and through decode_roster the whole snapshot. The check
  // must come before the moves below, which dereference each field.
  if (!pubkey_hex || !subnet || !label || !machine_id || !address || !last_seen || !lease_epoch)
    return std::nullopt;
  // An empty field means no address and leaves the member's address as it was made. Anything else
  // must parse as JSON, or the member is refused.
  if (!address->empty()) {
    auto value = json::parse(text_of(*address));
    if (!value) return std::nullopt;
    member.address = std::move(*value);
  }
  member.pubkey_hex = std::move(*pubkey_hex);
  member.subnet = std::move(*subnet);
  member.label = std::move(*label);
  member.machine_id = std::move(*machine_id);
  member.last_seen = std::move(*last_seen);
  member.lease_epoch = *lease_epoch;
  return member;
}

std::optional<Tombstone> read_tombstone(Reader& reader) {
  auto pubkey_hex = reader.text();
  auto subnet = reader.text();
  auto stamp = reader.text();
  if (!pubkey_hex || !subnet || !stamp) return std::nullopt;
  return Tombstone{std::move(*pubkey_hex), std::move(*subnet), std::move(*stamp)};
}

}  // namespace

void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  // `bytes` must not point into `out`, because the insert may move its storage.
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// No length is written, so a reader needs a fixed size or a length put before the text.
void put_bytes(Bytes& out, std::string_view text) { put_bytes(out, bytes_of(text)); }

Bytes encode_roster(const std::vector<RosterEntry>& members,
                    const std::vector<Tombstone>& tombstones) {
  Bytes out;
  // Each list is preceded by its count, as nothing else marks where members end and tombstones
  // begin. An empty roster is therefore two zero counts, 8 bytes.
  put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& member : members) {
    put_lp(out, member.pubkey_hex);
    put_lp(out, member.subnet);
    put_lp(out, member.label);
    put_lp(out, member.machine_id);
    put_lp(out, address_text(member.address));
    put_lp(out, member.last_seen);
    put_u64(out, member.lease_epoch);
  }
  put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& tombstone : tombstones) {
    put_lp(out, tombstone.pubkey_hex);
    put_lp(out, tombstone.subnet);
    put_lp(out, tombstone.stamp);
  }
  return out;
}

std::optional<RosterSnapshot> decode_roster(std::span<const std::uint8_t> body) {
  Reader reader(body);
  RosterSnapshot snapshot;
  // The lists grow as items arrive: a forged count costs nothing.
  const auto members = reader.u32();
  if (!members) return std::nullopt;
  for (std::uint32_t i = 0; i < *members; ++i) {
    auto member = read_member(reader);
    if (!member) return std::nullopt;
    snapshot.members.push_back(std::move(*member));
  }
  const auto tombstones = reader.u32();
  if (!tombstones) return std::nullopt;
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    auto tombstone = read_tombstone(reader);
    if (!tombstone) return std::nullopt;
    snapshot.tombstones.push_back(std::move(*tombstone));
  }
  if (!reader.at_end()) return std::nullopt;
  return snapshot;
}

// A single record named "lab" with a 32-byte seed takes 4 + (4 + 3) + (4 + 32) + 8 = 55 bytes.
Bytes encode_records(const std::vector<SeedRecord>& records) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(records.size()));
  for (const auto& record : records) {
    put_lp(out, record.subnet);
    put_lp(out, record.seed);
    put_u64(out, record.epoch);
  }
  return out;
}

// Checks the layout only: an empty seed or a subnet listed twice is passed on to the caller.
std::optional<std::vector<SeedRecord>> decode_records(std::span<const std::uint8_t> body) {
  Reader reader(body);
  std::vector<SeedRecord> records;
  const auto count = reader.u32();
  if (!count) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto subnet = reader.text();
    auto seed = reader.field();
    auto epoch = reader.u64();
    if (!subnet || !seed || !epoch) return std::nullopt;
    records.push_back(SeedRecord{std::move(*subnet), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!reader.at_end()) return std::nullopt;
  return records;
}

}  // namespace mox::net::seedproofx
