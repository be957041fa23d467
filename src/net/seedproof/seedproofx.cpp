/*
 * Decides who is admitted to which subnet, without touching the stream. open_local_map indexes the
 * local seeds, shared_contexts turns the agreed names into proof contexts, and build_proof_list
 * and check_proofs make and test the tags over them. verify_peer_proofs joins the two test results
 * with the hooks' policy into a SeedProofOutcome, which then bounds what is taken from the peer:
 * admitted_entries for rosters, adoptable_records for seeds. Both sides must give the dialer's key
 * and nonce and the acceptor's in the same places, or their contexts differ and no tag matches.
 */
#include "seedproofx.hpp"

#include <algorithm>

#include "mox/proto/crypto.hpp"

// The decisions of the exchange: contexts, proof lists, their check, the
// admission of each subnet and what of the peer's bodies may be taken.
namespace mox::net::seedproofx {

namespace {

std::optional<SeedProofContext> prev_context(const LocalSubnet& subnet, const PublicKey& dialer,
                                             const PublicKey& acceptor, const Nonce& dialer_nonce,
                                             const Nonce& acceptor_nonce) {
  if (!subnet.previous) return std::nullopt;
  return SeedProofContext(subnet.previous->seed, subnet.name, subnet.previous->epoch, dialer,
                          acceptor, dialer_nonce, acceptor_nonce);
}

bool proves(const SeedProofContext& context, const std::vector<ProofEntry>& entries,
            SeedProofRole peer_role) {
  // One matching entry is enough, entries of other epochs are passed over, and an empty list
  // proves nothing.
  return std::any_of(entries.begin(), entries.end(), [&](const ProofEntry& entry) {
    return entry.epoch == context.epoch && seedproof::verify_tag(context, peer_role, entry.tag);
  });
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

LocalIndex open_local_map(const std::vector<LocalSubnet>& subnets) {
  LocalIndex index;
  // insert would keep the first of two equal names; this keeps the last.
  for (const auto& subnet : subnets) index.insert_or_assign(subnet.name, subnet);
  return index;
}

std::optional<std::vector<SharedSubnet>> shared_contexts(
    const std::vector<std::string>& names, const LocalIndex& local, const PublicKey& dialer_key,
    const PublicKey& acceptor_key, const Nonce& dialer_nonce, const Nonce& acceptor_nonce) {
  std::vector<SharedSubnet> shared;
  shared.reserve(names.size());
  for (const auto& name : names) {
    const auto found = local.find(name);
    // One unknown name voids the whole list, since proof lists are matched to names by position
    // and a gap would shift the rest.
    if (found == local.end()) return std::nullopt;
    const LocalSubnet& subnet = found->second;
    shared.push_back(
        SharedSubnet{name,
                     SeedProofContext(subnet.seed, name, subnet.epoch, dialer_key, acceptor_key,
                                      dialer_nonce, acceptor_nonce),
                     prev_context(subnet, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce)});
  }
  return shared;
}

std::vector<ProofEntry> build_proof_list(const SharedSubnet& shared, SeedProofRole own_role) {
  // The current seed always comes first. A subnet at epoch 6 that still has its previous seed
  // gives entries for epochs 6 and 5, so a peer still at 5 finds one it can check.
  std::vector<ProofEntry> entries{
      {shared.current.epoch, seedproof::proof_tag(shared.current, own_role)}};
  if (shared.previous)
    entries.push_back({shared.previous->epoch, seedproof::proof_tag(*shared.previous, own_role)});
  return entries;
}

Proved check_proofs(const SharedSubnet& shared, const std::vector<ProofEntry>& entries,
                    SeedProofRole peer_role) {
  // Both seeds are tested on their own, so a peer holding both gives true twice; admission ranks
  // them.
  return {proves(shared.current, entries, peer_role),
          shared.previous && proves(*shared.previous, entries, peer_role)};
}

Admission admission(bool current_proved, bool previous_proved,
                    std::optional<AdmissionPolicy> policy) {
  // No policy, as when there are no hooks, counts as AllowPrevious.
  switch (policy.value_or(AdmissionPolicy::AllowPrevious)) {
    case AdmissionPolicy::Deny:
      return Admission::Reject;
    case AdmissionPolicy::CurrentOnly:
      return current_proved ? Admission::Accept : Admission::Reject;
    case AdmissionPolicy::AllowPrevious:
      break;
  }
  // Current is asked first, so a peer that proved both seeds is accepted in full and not as
  // previous only.
  if (current_proved) return Admission::Accept;
  return previous_proved ? Admission::AcceptPrevious : Admission::Reject;
}

SeedProofOutcome verify_peer_proofs(const std::vector<SharedSubnet>& shared,
                                    const std::vector<std::vector<ProofEntry>>& peer_lists,
                                    SeedProofRole peer_role, const std::string& peer_id_hex,
                                    SeedProofHooks* hooks) {
  SeedProofOutcome result;
  // Lists pair with subnets by index. A subnet without a list is not judged and so not admitted.
  for (std::size_t i = 0; i < shared.size() && i < peer_lists.size(); ++i) {
    const Proved proved = check_proofs(shared[i], peer_lists[i], peer_role);
    std::optional<AdmissionPolicy> policy;
    // The policy is asked once per judged subnet, even when neither seed was proved.
    if (hooks) policy = hooks->admission_policy(shared[i].name, peer_id_hex);
    switch (admission(proved.current, proved.previous, policy)) {
      case Admission::Accept:
        result.verified.insert(shared[i].name);
        break;
      case Admission::AcceptPrevious:
        result.previous_only.push_back(shared[i].name);
        break;
      case Admission::Reject:
        break;
    }
  }
  return result;
}

std::optional<std::set<std::string>> outcome(const SeedProofOutcome& outcome) {
  // A peer admitted only on previous seeds gives a present but empty set, which callers must keep
  // apart from none.
  if (outcome.verified.empty() && outcome.previous_only.empty()) return std::nullopt;
  return outcome.verified;
}

Nonce fresh_nonce() {
  Nonce nonce{};
  proto::crypto::random_bytes(nonce);
  return nonce;
}

std::vector<SeedRecord> build_records(const std::vector<std::string>& names,
                                      const LocalIndex& local) {
  std::vector<SeedRecord> records;
  for (const auto& name : names) {
    const auto found = local.find(name);
    if (found == local.end()) continue;
    records.push_back(SeedRecord{name, found->second.seed, found->second.epoch});
  }
  return records;
}

RosterSnapshot admitted_entries(RosterSnapshot snapshot, const SeedProofOutcome& outcome) {
  const auto admitted = [&](const std::string& subnet) {
    return outcome.verified.contains(subnet) || contains(outcome.previous_only, subnet);
  };
  // Members and tombstones pass the same test, so a peer cannot remove entries of a subnet it was
  // not admitted to either.
  std::erase_if(snapshot.members, [&](const RosterEntry& e) { return !admitted(e.subnet); });
  std::erase_if(snapshot.tombstones, [&](const Tombstone& t) { return !admitted(t.subnet); });
  return snapshot;
}

std::vector<SeedRecord> adoptable_records(std::vector<SeedRecord> records,
                                          const SeedProofOutcome& outcome,
                                          const LocalIndex& local) {
  std::erase_if(records, [&](const SeedRecord& record) {
    const auto found = local.find(record.subnet);
    // A peer in previous_only is behind this side, so its seeds are not taken. With the local
    // epoch at 5, a record at 6 stays while 5 and 4 go. The index is the one given, so records at
    // 6 and 7 for one subnet both stay, in their order.
    return !outcome.verified.contains(record.subnet) || found == local.end() ||
           record.epoch <= found->second.epoch;
  });
  return records;
}

}  // namespace mox::net::seedproofx
