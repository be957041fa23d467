#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "big_endian.hpp"
#include "mox/net/seedproof_hooks.hpp"
#include "mox/store/roster.hpp"

// The two bodies that follow the seed proof on a mesh link: a roster snapshot
// whose members and tombstones each carry their subnet, and a list of seed
// records; with the big-endian codings and the cursor that read them. Pure
// functions; the decoders give nothing for any fault.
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
using big_endian::put_u32;
using big_endian::put_u64;
void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes);
void put_bytes(Bytes& out, std::string_view text);
using big_endian::put_lp;
void put_lp(Bytes& out, std::string_view text);

// A cursor over one body. Every read fails, leaving the position, when the
// body holds too few bytes for it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}

  std::optional<std::span<const std::uint8_t>> take(std::size_t n);
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  // A 4-byte length, then that many bytes.
  std::optional<Bytes> bytes();
  // The same, valid UTF-8.
  std::optional<std::string> text();

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return body_.size() - position_; }
  bool at_end() const { return position_ == body_.size(); }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t position_ = 0;
};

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
