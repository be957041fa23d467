/*
 * Translates ceremony errors into the host's PairError and enters the seed holder and this machine
 * into the records. The holder's address decides for the holder: without one, neither a peer
 * record nor a new roster row is made. The roster functions change only the object they are given,
 * which the caller must save, while record_peer_addr goes to the home's store directly.
 */
#include "pairing_host_records.hpp"

#include <fmt/format.h>

#include "mox/platform/diagnostic.hpp"
#include "mox/store/peer_addresses.hpp"

// What the pairing host records of a successful join, and how it names the
// ceremony's failures.
namespace mox::net::pairhost {

using wire::net::PairError;

namespace {

// Transport and Protocol errors both become Other, so only the message still tells them apart.
PairError failure_of(const pairing::PairingError::Transport& e) {
  return PairError{PairError::Other{e.message}};
}
PairError failure_of(const pairing::PairingError::Protocol& e) {
  return PairError{PairError::Other{e.message}};
}
PairError failure_of(const pairing::PairingError::Busy& e) {
  return PairError{PairError::Busy{e.retry_secs}};
}
PairError failure_of(const pairing::PairingError::ClockSkew&) {
  return PairError{PairError::ClockSkew{}};
}
PairError failure_of(const pairing::PairingError::UnknownSubnet& e) {
  return PairError{PairError::UnknownSubnet{e.name}};
}
// The detail that a failed SPAKE2 step may have left in the error is not carried over.
PairError failure_of(const pairing::PairingError::WrongCode&) {
  return PairError{PairError::WrongCode{}};
}

}  // namespace

PairError map_pairing_error(const pairing::PairingError& error) {
  // The overloads above must cover each alternative of the kind; a new one without a match stops
  // the build here.
  return std::visit([](const auto& k) { return failure_of(k); }, error.kind);
}

std::string remote_pubkey_hex(const endpoint::PeerAddr& holder) {
  return proto::identity::pubkey_hex(endpoint::key_of(holder.id));
}

std::optional<record::json::Value> remote_addr_value(const endpoint::PeerAddr& holder) {
  if (holder.empty()) return std::nullopt;
  return endpoint::to_json(holder);
}

bool record_peer_addr(const store::Home& home, const endpoint::PeerAddr& holder,
                      const std::string& key) {
  auto value = remote_addr_value(holder);
  if (!value) return false;
  auto recorded = store::peer_addresses::record(home, key, std::move(*value));
  if (!recorded) {
    platform::diagnostic::print("PEER_ADDR_SEED_FAIL:",
                                fmt::format("{}: {}", key, recorded.error().to_string()));
    return false;
  }
  return true;
}

void roster_add_responder(store::roster::RosterStore& roster, const std::string& subnet,
                          const endpoint::PeerAddr& holder, std::uint64_t now_secs) {
  const std::string key = remote_pubkey_hex(holder);
  auto address = remote_addr_value(holder);
  if (!address) return;
  // Changed in place, because an upsert with the blank texts used below would replace what the
  // snapshot told about this member.
  if (auto* member = roster.find(subnet, key)) {
    member->address = std::move(*address);
    return;
  }
  // A holder not yet listed gets a row with its key, subnet, address and the time as decimal text;
  // the ceremony's result gives this function nothing for the blank fields.
  roster.upsert({key, subnet, "", "", std::move(*address), std::to_string(now_secs), 0});
}

void roster_add_self(store::roster::RosterStore& roster, const store::subnet::SubnetStore& subnets,
                     const SelfEntry& self) {
  // Every subnet gets the same entry, with no address for this machine. With no subnets held,
  // nothing happens.
  for (const auto& subnet : subnets.subnets)
    roster.upsert_member(subnet.name, self.pubkey_hex, self.label, self.machine_id, std::nullopt,
                         self.last_seen, self.lease_epoch);
}

}  // namespace mox::net::pairhost
