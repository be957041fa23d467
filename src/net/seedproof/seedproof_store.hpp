#pragma once

#include <set>
#include <string>
#include <vector>

#include "mox/platform/mutex.hpp"
#include "mox/store/home.hpp"
#include "mox/store/subnet.hpp"
#include "seedproofx.hpp"

// The seed-proof hooks over the home store's identity records: the subnets
// with their seeds, and the roster. Only this file touches the store.
namespace mox::net::seedproofx {

// The subnets of a subnet record, each with the decoded seed_hex as its seed
// and the previous seed at the epoch before. A subnet whose seed is not
// hexadecimal cannot be proved and is left out; so is a previous seed that is
// not, or that has no epoch before the current one.
std::vector<LocalSubnet> local_subnets(const store::subnet::SubnetStore& store);
// Reads the home's subnet record afresh on every call.
LocalSubnetsHook local_subnets_hook(store::Home home);

class StoreHooks final : public SeedProofHooks {
 public:
  StoreHooks(store::Home home, std::string own_key_hex);

  // The members and tombstones of the verified subnets; this machine's own
  // members carry its address.
  RosterSnapshot roster_snapshot(const std::set<std::string>& verified,
                                 const json::Value& own_addr) override;
  // Members by their lease epochs, as the store's upsert keeps them, and
  // tombstones; entries whose key is not an endpoint id are dropped.
  void merge_roster(RosterSnapshot snapshot) override;
  // Every subnet admits a peer that proved only the previous seed.
  AdmissionPolicy admission_policy(const std::string& subnet,
                                   const std::string& peer_id_hex) override;
  // Takes a newer seed of a held subnet; the replaced seed stays as the
  // previous one when it is the epoch just before.
  void adopt_seed(const std::string& subnet, const Bytes& seed, std::uint64_t epoch) override;

 private:
  const store::Home home_;
  const std::string own_key_hex_;
  // One load, change and save of the home's records at a time; guards no member.
  platform::Mutex mutex_;
};

}  // namespace mox::net::seedproofx
