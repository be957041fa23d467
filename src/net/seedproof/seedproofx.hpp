#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mox/net/async.hpp"
#include "mox/net/endpoint.hpp"
#include "mox/net/seedproof_exchange.hpp"
#include "mox/net/seedproof_hooks.hpp"
#include "mox/record/json.hpp"
#include "seedproof.hpp"
#include "seedproof_bodies.hpp"

// The steps of the seed-proof exchange (mox/net/seedproof_exchange.hpp) and
// the decisions between them.
namespace mox::net::seedproofx {

namespace json = record::json;
using seedproof::Nonce;
using seedproof::ProofEntry;
using seedproof::PublicKey;
using seedproof::SeedProofContext;
using seedproof::SeedProofMsg;
using seedproof::SeedProofRole;

// A body on the proof stream is framed by a 4-byte big-endian length and
// holds at most this many bytes.
inline constexpr std::size_t kMaxMessage = 65536;

enum class Admission { Accept = 0, AcceptPrevious = 1, Reject = 2 };

// The local subnets by name; of two with one name the later is kept.
using LocalIndex = std::map<std::string, LocalSubnet>;

// One subnet both sides name, with the contexts of the local seeds.
struct SharedSubnet {
  std::string name;
  SeedProofContext current;
  std::optional<SeedProofContext> previous;
};

struct SeedProofOutcome {
  std::set<std::string> verified;          // admitted on the current seed
  std::vector<std::string> previous_only;  // admitted on the previous seed only
};

struct Proved {
  bool current = false;
  bool previous = false;
  friend bool operator==(const Proved&, const Proved&) = default;
};

// What one side of an exchange knows before the stream carries anything.
struct ExchangeSide {
  SeedProofRole role;
  PublicKey dialer_key;
  PublicKey acceptor_key;
  std::string peer_id_hex;
  std::vector<LocalSubnet> subnets;  // as given, for the dialer's offer
  LocalIndex local;
  HooksPtr hooks;  // none: the steps after the proof are skipped
  json::Value own_addr;
};

// The flows of each side on an open stream; awaited at once by the caller.
async::Task<std::optional<std::set<std::string>>> run_dialer(endpoint::BiStream& stream,
                                                             const ExchangeSide& side);
async::Task<std::optional<std::set<std::string>>> run_acceptor(endpoint::BiStream& stream,
                                                               const ExchangeSide& side);

// One framed body; none for a stream error, an end of stream, or a length of
// 0 or above `limit`.
async::Task<std::optional<Bytes>> read_msg(endpoint::RecvStream& recv, std::size_t limit);
// False when the length and body were not both written. A body the reader
// would refuse (empty, or above kMaxMessage) is not sent at all.
async::Task<bool> write_msg(endpoint::SendStream& send, std::span<const std::uint8_t> body);

LocalIndex open_local_map(const std::vector<LocalSubnet>& subnets);
// One per name, in order; none when a name is not held locally.
std::optional<std::vector<SharedSubnet>> shared_contexts(
    const std::vector<std::string>& names, const LocalIndex& local, const PublicKey& dialer_key,
    const PublicKey& acceptor_key, const Nonce& dialer_nonce, const Nonce& acceptor_nonce);
std::vector<ProofEntry> build_proof_list(const SharedSubnet& shared, SeedProofRole own_role);
// An entry is compared only with the context of its own epoch.
Proved check_proofs(const SharedSubnet& shared, const std::vector<ProofEntry>& entries,
                    SeedProofRole peer_role);
Admission admission(bool current_proved, bool previous_proved,
                    std::optional<AdmissionPolicy> policy);
SeedProofOutcome verify_peer_proofs(const std::vector<SharedSubnet>& shared,
                                    const std::vector<std::vector<ProofEntry>>& peer_lists,
                                    SeedProofRole peer_role, const std::string& peer_id_hex,
                                    SeedProofHooks* hooks);
// Absent when nothing was admitted, else the verified set.
std::optional<std::set<std::string>> outcome(const SeedProofOutcome& outcome);
// 32 bytes from the operating system's random source.
Nonce fresh_nonce();
// The local current seed of each named subnet held locally, in order.
std::vector<SeedRecord> build_records(const std::vector<std::string>& names,
                                      const LocalIndex& local);

// What of the peer's snapshot may be merged: the entries of subnets that the
// peer proved, currently or previously.
RosterSnapshot admitted_entries(RosterSnapshot snapshot, const SeedProofOutcome& outcome);
// What of the peer's records may be adopted: seeds of subnets the peer proved
// on the current seed, newer than the local one.
std::vector<SeedRecord> adoptable_records(std::vector<SeedRecord> records,
                                          const SeedProofOutcome& outcome, const LocalIndex& local);

// The steps after the proof: one body each way, the dialer's first. Each
// gives whether this side's message went out; when it did not, the stream
// would fall out of step, so the steps that follow are skipped. Nothing here
// changes the outcome.
async::Task<bool> swap_roster(endpoint::BiStream& stream, const ExchangeSide& side,
                              const SeedProofOutcome& outcome);
async::Task<bool> swap_records(endpoint::BiStream& stream, const ExchangeSide& side,
                               const SeedProofOutcome& outcome);

}  // namespace mox::net::seedproofx
