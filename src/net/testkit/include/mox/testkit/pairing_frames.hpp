/*
 * Builds frame bodies: a tag byte, then the fields in a fixed order, integers big-endian. The
 * scripted seed holder passes each body to wire::write_frame to send it.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "mox/platform/big_endian.hpp"
#include "mox/record/json.hpp"
#include "mox/testkit/net_test_support.hpp"
#include "pairing_wire.hpp"

// The seed holder's frames, which only the tests build.
namespace mox::net::pairing::testing {

namespace frame_bytes {

using platform::big_endian::put_u32;
using platform::big_endian::put_u64;
inline void put_text(Bytes& out, std::string_view text) {
  wire::put_field(out, net::testing::bytes_of(text));
}

}  // namespace frame_bytes

// announce_body(99) is nine bytes: 02, seven zero bytes, then 63 in hex.
inline Bytes announce_body(std::uint64_t value) {
  Bytes body{0x02};
  frame_bytes::put_u64(body, value);
  return body;
}

inline Bytes spake2_body(const Bytes& message_b, const Tag& mac) {
  Bytes body{0x04};
  wire::put_field(body, message_b);
  body.insert(body.end(), mac.begin(), mac.end());
  return body;
}

inline Bytes done_body(std::uint8_t verdict) { return Bytes{0x06, verdict}; }

inline Bytes seed_body(const TotpSeed& seed, std::uint64_t epoch, const RosterSnapshot& snapshot) {
  using namespace frame_bytes;
  Bytes body{0x07};
  body.insert(body.end(), seed.begin(), seed.end());
  put_u64(body, epoch);
  // With both lists empty the body ends at the epoch, without counts. If only one is empty its
  // count is still written: no members and one tombstone give 0, then 1 and the tombstone.
  if (snapshot.members.empty() && snapshot.tombstones.empty()) return body;
  put_u32(body, static_cast<std::uint32_t>(snapshot.members.size()));
  for (const auto& m : snapshot.members) {
    put_text(body, m.pubkey_hex);
    put_text(body, m.label);
    put_text(body, m.machine_id);
    // A member without an address still gets an empty field, so the later fields keep their
    // places.
    put_text(body, m.address ? record::json::dump_compact(*m.address) : "");
    put_text(body, m.last_seen);
    put_u64(body, m.lease_epoch);
  }
  put_u32(body, static_cast<std::uint32_t>(snapshot.tombstones.size()));
  for (const auto& t : snapshot.tombstones) {
    put_text(body, t.pubkey_hex);
    put_text(body, t.stamp);
  }
  return body;
}

inline TotpSeed seed_of(std::uint8_t n) {
  TotpSeed seed;
  seed.fill(n);
  return seed;
}

}  // namespace mox::net::pairing::testing
