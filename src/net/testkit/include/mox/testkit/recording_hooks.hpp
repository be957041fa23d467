#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mox/proto/identity.hpp"
#include "seedproofx.hpp"

namespace mox::net::testing {

namespace json = record::json;
using seedproofx::RosterSnapshot;
using Names = std::set<std::string>;

// Hooks that answer as told and remember every call.
struct RecordingHooks final : seedproofx::SeedProofHooks {
  RecordingHooks(seedproofx::AdmissionPolicy p, RosterSnapshot send)
      : policy(p), to_send(std::move(send)) {}

  RosterSnapshot roster_snapshot(const Names& verified, const json::Value& own_addr) override {
    std::lock_guard lock(mutex);
    snapshot_calls.push_back(verified);
    addrs_given.push_back(own_addr);
    return to_send;
  }
  void merge_roster(RosterSnapshot snapshot) override {
    std::lock_guard lock(mutex);
    merged.push_back(std::move(snapshot));
  }
  seedproofx::AdmissionPolicy admission_policy(const std::string& subnet,
                                               const std::string& peer) override {
    std::lock_guard lock(mutex);
    policy_calls.push_back(subnet + " " + peer);
    return policy;
  }
  void adopt_seed(const std::string& subnet, const seedproofx::Bytes& seed,
                  std::uint64_t epoch) override {
    std::lock_guard lock(mutex);
    adopted.push_back({subnet, seed, epoch});
  }

  const seedproofx::AdmissionPolicy policy;
  const RosterSnapshot to_send;
  std::mutex mutex;
  std::vector<Names> snapshot_calls;
  std::vector<json::Value> addrs_given;
  std::vector<RosterSnapshot> merged;
  std::vector<std::string> policy_calls;
  std::vector<seedproofx::SeedRecord> adopted;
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

inline Names subnets_of(const RosterSnapshot& snapshot) {
  Names out;
  for (const auto& m : snapshot.members) out.insert(m.subnet);
  for (const auto& t : snapshot.tombstones) out.insert(t.subnet);
  return out;
}

}  // namespace mox::net::testing
