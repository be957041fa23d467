#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/net/seedproof_hooks.hpp"
#include "mox/platform/big_endian.hpp"
#include "mox/store/roster.hpp"

// The two bodies that follow the seed proof on a mesh link: a roster snapshot
// whose members and tombstones each carry their subnet, and a list of seed
// records. Pure functions; the decoders give nothing for any fault.
namespace mox::net::seedproofx {

using store::roster::RosterEntry;
using store::roster::Tombstone;

// The current seed of one subnet with its epoch.
struct SeedRecord {
  std::string subnet;
  Bytes seed;
  std::uint64_t epoch = 0;
  friend bool operator==(const SeedRecord&, const SeedRecord&) = default;
};

// Counts and lengths are written as the low 32 bits of the value.
using platform::big_endian::put_lp;
using platform::big_endian::put_u32;
using platform::big_endian::put_u64;
using platform::big_endian::Reader;
void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes);
void put_bytes(Bytes& out, std::string_view text);

// Member count, each member's pubkey_hex, subnet, label, machine_id, address
// (compact JSON, empty for none), last_seen and lease_epoch; tombstone count,
// each tombstone's pubkey_hex, subnet and stamp.
Bytes encode_roster(const std::vector<RosterEntry>& members,
                    const std::vector<Tombstone>& tombstones);
std::optional<RosterSnapshot> decode_roster(std::span<const std::uint8_t> body);

// Record count, each record's subnet, seed and epoch.
Bytes encode_records(const std::vector<SeedRecord>& records);
std::optional<std::vector<SeedRecord>> decode_records(std::span<const std::uint8_t> body);

}  // namespace mox::net::seedproofx
