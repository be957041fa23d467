#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/proto/identity.hpp"
#include "mox/store/roster.hpp"
#include "mox/store/subnet.hpp"
#include "pairing_wire.hpp"

// The joining side of the pairing ceremony, one attempt on one connection to
// the seed holder: Hello, Spake1 and Confirm out; Announce, Spake2, Done and
// Seed in; on success the subnet is recorded and the roster snapshot merged
// into the stores, which the caller holds and saves. It never prints.
namespace mox::net::pairing {

// The code's 30-second step of the clock, less the adjustment, never below 0.
std::uint64_t start_step(std::uint64_t clock_secs, std::uint64_t step_adjustment);

class JoinerSession {
 public:
  struct Inputs {
    endpoint::ConnectionPtr connection;
    proto::identity::PublicKey own_key;
    std::string subnet;
    std::string code;
    store::subnet::SubnetStore* subnets = nullptr;  // held for the whole run
    store::roster::RosterStore* roster = nullptr;   // held for the whole run
    std::uint64_t clock_secs = 0;                   // the ceremony clock
    std::uint64_t step_adjustment = 0;              // 1: the previous code step
    std::optional<Intro> intro;
  };

  explicit JoinerSession(Inputs inputs) : inputs_(std::move(inputs)) {}

  // One attempt; the stores change only once the Seed frame was read. A
  // subnet already held is success only with the very same seed.
  [[nodiscard]] static async::Task<PairingResult<>> run(JoinerSession session);

 private:
  Inputs inputs_;
};

}  // namespace mox::net::pairing
