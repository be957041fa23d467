#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mox/record/json.hpp"
#include "mox/store/roster.hpp"

// What the seed-proof exchange on a mesh link asks of the machine it runs
// on: the subnets held with their seeds, and the hooks through which it
// reaches the store. A network host is given them and hands them to each
// exchange it runs (mox/net/seedproof_exchange.hpp).
namespace mox::net::seedproofx {

using Bytes = std::vector<std::uint8_t>;

// A subnet's roster members and tombstones as one machine hands them to another.
struct RosterSnapshot {
  std::vector<store::roster::RosterEntry> members;
  std::vector<store::roster::Tombstone> tombstones;
  friend bool operator==(const RosterSnapshot&, const RosterSnapshot&) = default;
};

struct PreviousSeed {
  Bytes seed;
  std::uint64_t epoch = 0;
};

// One subnet this machine holds.
struct LocalSubnet {
  std::string name;
  Bytes seed;
  std::uint64_t epoch = 0;
  std::optional<PreviousSeed> previous;
};

// Called before each exchange of a dial; without it no seed proof runs.
using LocalSubnetsHook = std::function<std::vector<LocalSubnet>()>;

enum class AdmissionPolicy { AllowPrevious = 0, Deny = 1, CurrentOnly = 2 };

// The four operations through which the exchange reaches the store. They may
// be called from several exchanges at once.
class SeedProofHooks {
 public:
  virtual ~SeedProofHooks() = default;
  // What to send: the roster of the subnets the peer proved.
  virtual RosterSnapshot roster_snapshot(const std::set<std::string>& verified,
                                         const record::json::Value& own_addr) = 0;
  // The peer's snapshot, only its entries of subnets the peer proved.
  virtual void merge_roster(RosterSnapshot snapshot) = 0;
  virtual AdmissionPolicy admission_policy(const std::string& subnet,
                                           const std::string& peer_id_hex) = 0;
  // A newer seed of a subnet the peer proved on this machine's current seed.
  virtual void adopt_seed(const std::string& subnet, const Bytes& seed, std::uint64_t epoch) = 0;
};

using HooksPtr = std::shared_ptr<SeedProofHooks>;

}  // namespace mox::net::seedproofx
