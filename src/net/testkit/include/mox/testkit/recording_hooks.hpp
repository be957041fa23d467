/*
 * Answers seed proof hooks with a policy and a roster snapshot fixed at construction, and logs the
 * arguments of each call under one mutex. A test passes the hooks to an exchange, then reads the
 * log through calls(). The free functions build a snapshot for given subnets and reduce one to its
 * subnet names.
 */
#pragma once

#include <set>
#include <string>
#include <vector>

#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"
#include "mox/proto/identity.hpp"
#include "seedproofx.hpp"

namespace mox::net::testing {

namespace json = record::json;
using seedproofx::RosterSnapshot;
using Names = std::set<std::string>;

// Hooks that answer as told and remember every call.
class RecordingHooks final : public seedproofx::SeedProofHooks {
 public:
  // What the hooks were given, call by call.
  struct Calls {
    // Each list keeps the order of its own calls; the order between different hooks is not
    // recorded.
    std::vector<Names> snapshot_calls;
    std::vector<json::Value> addrs_given;
    std::vector<RosterSnapshot> merged;
    std::vector<std::string> policy_calls;
    std::vector<seedproofx::SeedRecord> adopted;
  };

  RecordingHooks(seedproofx::AdmissionPolicy p, RosterSnapshot send)
      : policy(p), to_send(std::move(send)) {}

  RosterSnapshot roster_snapshot(const Names& verified, const json::Value& own_addr) override {
    platform::LockGuard lock(mutex_);
    calls_.snapshot_calls.push_back(verified);
    calls_.addrs_given.push_back(own_addr);
    // Returned whole, even where it names subnets outside `verified`.
    return to_send;
  }
  void merge_roster(RosterSnapshot snapshot) override {
    platform::LockGuard lock(mutex_);
    // Only logged: a merge does not change what roster_snapshot returns later.
    calls_.merged.push_back(std::move(snapshot));
  }
  seedproofx::AdmissionPolicy admission_policy(const std::string& subnet,
                                               const std::string& peer) override {
    platform::LockGuard lock(mutex_);
    // Logged as one string, so subnet "lab" and peer "ab12" give "lab ab12".
    calls_.policy_calls.push_back(subnet + " " + peer);
    return policy;
  }
  void adopt_seed(const std::string& subnet, const seedproofx::Bytes& seed,
                  std::uint64_t epoch) override {
    platform::LockGuard lock(mutex_);
    calls_.adopted.push_back({subnet, seed, epoch});
  }

  // Returns a copy made under the lock, so a test can inspect it while hooks are still being
  // called.
  Calls calls() const {
    platform::LockGuard lock(mutex_);
    return calls_;
  }

  // Readable without the lock, since neither this nor to_send changes after construction.
  const seedproofx::AdmissionPolicy policy;
  const RosterSnapshot to_send;

 private:
  mutable platform::Mutex mutex_;
  Calls calls_ MOX_GUARDED_BY(mutex_);
};

// A member and a tombstone for each subnet, the member keyed by `member_key`.
inline RosterSnapshot snapshot_of(const proto::identity::PublicKey& member_key,
                                  const std::vector<std::string>& subnets) {
  RosterSnapshot out;
  for (const auto& subnet : subnets) {
    out.members.push_back({proto::identity::pubkey_hex(member_key), subnet, "label", "machine",
                           std::nullopt, "2024-01-01T00:00:00Z", 1});
    out.tombstones.push_back({std::string(64, 'f'), subnet, "2024-01-01T00:00:00Z"});
  }
  return out;
}

// Joins the subnets of members and tombstones, so one named only by a tombstone counts too. A
// snapshot_of for "lab" and "den" has four entries and gives two names.
inline Names subnets_of(const RosterSnapshot& snapshot) {
  Names out;
  for (const auto& m : snapshot.members) out.insert(m.subnet);
  for (const auto& t : snapshot.tombstones) out.insert(t.subnet);
  return out;
}

}  // namespace mox::net::testing
