/*
 * Connects the seed-proof exchange to the roster and subnet stores under one home. The StoreHooks
 * methods that touch a store load it afresh and hold one mutex throughout, up to the save where
 * there is one, so exchanges sharing the object cannot overwrite each other's changes. A failed
 * save is reported and the call still returns normally.
 */
#include "seedproof_store.hpp"

#include <fmt/format.h>

#include "mox/net/peer_addr.hpp"
#include "mox/platform/diagnostic.hpp"
#include "mox/platform/hex.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/proto/identity.hpp"
#include "mox/store/roster.hpp"

namespace mox::net::seedproofx {

namespace {

using store::roster::RosterStore;
using store::roster::UpsertOutcome;
using store::subnet::SubnetStore;

// A save that fails must not end the exchange; it is told, not hidden.
void report_failed_save(std::string_view what, const std::string& error) {
  platform::diagnostic::print("SEED_PROOF_STORE: ", fmt::format("{} not saved: {}", what, error));
}

// Encoding the decoded bytes must give back the same text, so one key cannot enter the roster
// under two spellings. The length is checked before the copy into the fixed-size array.
bool is_endpoint_hex(const std::string& text) {
  const auto bytes = platform::hex::decode(text);
  if (!bytes || bytes->size() != proto::identity::kKeyLen || text != platform::hex::encode(*bytes))
    return false;
  proto::identity::KeyBytes key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return endpoint::endpoint_id_from_bytes(key).has_value();
}

}  // namespace

std::vector<LocalSubnet> local_subnets(const SubnetStore& store) {
  std::vector<LocalSubnet> subnets;
  for (const auto& record : store.subnets) {
    auto seed = platform::hex::decode(record.seed_hex);
    // A record whose seed does not decode is left out; the others are still returned.
    if (!seed) continue;
    LocalSubnet subnet{record.name, std::move(*seed), record.epoch, std::nullopt};
    // The previous seed belongs to the epoch just before: at epoch 5 it is given 4. Epoch 0 has
    // none, and the test keeps the subtraction from wrapping.
    if (record.prev_seed_hex && record.epoch > 0)
      if (auto previous = platform::hex::decode(*record.prev_seed_hex))
        subnet.previous = PreviousSeed{std::move(*previous), record.epoch - 1};
    subnets.push_back(std::move(subnet));
  }
  return subnets;
}

LocalSubnetsHook local_subnets_hook(store::Home home) {
  // The store is loaded at each call, so a later dial sees seeds saved since.
  return [home = std::move(home)] { return local_subnets(SubnetStore::load(home)); };
}

StoreHooks::StoreHooks(store::Home home, std::string own_key_hex)
    : home_(std::move(home)), own_key_hex_(std::move(own_key_hex)) {}

RosterSnapshot StoreHooks::roster_snapshot(const std::set<std::string>& verified,
                                           const json::Value& own_addr) {
  platform::LockGuard lock(mutex_);
  const auto roster = RosterStore::load(home_);
  RosterSnapshot snapshot;
  for (const auto& member : roster.members) {
    if (!verified.contains(member.subnet)) continue;
    snapshot.members.push_back(member);
    // Only the copy being sent gets the current address; the stored roster is not changed.
    if (member.pubkey_hex == own_key_hex_ && !own_addr.is_null())
      snapshot.members.back().address = own_addr;
  }
  for (const auto& tombstone : roster.tombstones)
    if (verified.contains(tombstone.subnet)) snapshot.tombstones.push_back(tombstone);
  return snapshot;
}

void StoreHooks::merge_roster(RosterSnapshot snapshot) {
  platform::LockGuard lock(mutex_);
  auto roster = RosterStore::load(home_);
  bool changed = false;
  for (auto& member : snapshot.members) {
    if (!is_endpoint_hex(member.pubkey_hex)) continue;
    // The upsert stands left of the `||` so that it runs for every member that gets here; the
    // other way round, the first change would skip the rest.
    changed = roster.upsert(std::move(member)) != UpsertOutcome::Stale || changed;
  }
  for (const auto& tombstone : snapshot.tombstones) {
    if (!is_endpoint_hex(tombstone.pubkey_hex)) continue;
    changed = !roster.tombstone(tombstone.subnet, tombstone.pubkey_hex, tombstone.stamp) || changed;
  }
  if (!changed) return;
  if (auto saved = roster.save(home_); !saved)
    report_failed_save("roster", saved.error().to_string());
}

AdmissionPolicy StoreHooks::admission_policy(const std::string&, const std::string&) {
  return AdmissionPolicy::AllowPrevious;
}

void StoreHooks::adopt_seed(const std::string& subnet, const Bytes& seed, std::uint64_t epoch) {
  if (seed.empty()) return;
  platform::LockGuard lock(mutex_);
  auto store = SubnetStore::load(home_);
  for (auto& record : store.subnets) {
    if (record.name != subnet) continue;
    if (epoch <= record.epoch) return;
    // The old seed is kept only when the new epoch is the next one, because local_subnets takes
    // the previous seed to be one epoch back. From 4 to 5 it is kept; from 4 to 7 it is dropped,
    // as it would pass for epoch 6. This must run before seed_hex is overwritten.
    record.prev_seed_hex =
        epoch == record.epoch + 1 ? std::optional(record.seed_hex) : std::nullopt;
    record.seed_hex = platform::hex::encode(seed);
    record.epoch = epoch;
    if (auto saved = store.save(home_); !saved)
      report_failed_save("subnet record", saved.error().to_string());
    return;
  }
}

}  // namespace mox::net::seedproofx
