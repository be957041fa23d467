// The frames of the pairing ceremony as the other side sends them: a body that
// decodes to a frame, written again (by the joiner's own encoders where it has
// them), decodes to the same frame, and is no longer than the body it came from.
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "mox/record/json.hpp"
#include "pairing_wire.hpp"
#include "seedproof_bodies.hpp"

namespace {

using namespace mox;
namespace pairing = net::pairing;
namespace frame = pairing::frame;
using net::seedproofx::put_bytes;
using net::seedproofx::put_lp;
using net::seedproofx::put_u32;
using net::seedproofx::put_u64;
using pairing::Bytes;

// Writes both lists in the order the decoder reads them, members before tombstones, each led by
// its u32 count. The fields of an entry carry no names, so a field added to the snapshot or moved
// there has to change here in step, or the round trip below fails.
void put_snapshot(Bytes& body, const pairing::RosterSnapshot& snapshot) {
  put_u32(body, static_cast<std::uint32_t>(snapshot.members.size()));
  for (const auto& member : snapshot.members) {
    put_lp(body, member.pubkey_hex);
    put_lp(body, member.label);
    put_lp(body, member.machine_id);
    // A member without an address is written as an empty string, which has to decode to no address
    // again for the two frames to compare equal.
    put_lp(body, member.address ? record::json::dump_compact(*member.address) : std::string());
    put_lp(body, member.last_seen);
    put_u64(body, member.lease_epoch);
  }
  put_u32(body, static_cast<std::uint32_t>(snapshot.tombstones.size()));
  for (const auto& tombstone : snapshot.tombstones) {
    put_lp(body, tombstone.pubkey_hex);
    put_lp(body, tombstone.stamp);
  }
}

Bytes written(const pairing::PairingFrame& decoded) {
  namespace wire = pairing::wire;
  // The body starts out as the tag byte alone. Branches that use put_ calls append after it, while
  // branches that assign an encoder's result replace the whole body, so those encoders have to
  // write the tag themselves.
  Bytes body{static_cast<std::uint8_t>(pairing::tag_of(decoded))};
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, frame::Hello>) {
          body = wire::encode_hello(f.subnet, f.start, f.intro);
        } else if constexpr (std::is_same_v<F, frame::Announce>) {
          put_u64(body, f.value);
        } else if constexpr (std::is_same_v<F, frame::Spake1>) {
          body = wire::encode_spake1(f.message_a);
        } else if constexpr (std::is_same_v<F, frame::Spake2>) {
          put_lp(body, f.message_b);
          put_bytes(body, f.mac);
        } else if constexpr (std::is_same_v<F, frame::Confirm>) {
          body = wire::encode_confirm(f.mac);
        } else if constexpr (std::is_same_v<F, frame::Done>) {
          body.push_back(f.accepted ? 1 : 0);
        } else if constexpr (std::is_same_v<F, frame::Seed>) {
          put_bytes(body, f.seed);
          put_u64(body, f.epoch);
          put_snapshot(body, f.snapshot);
        } else {
          // Takes every frame type not named above, so a new type lands here: it fails to compile
          // without reason and retry_secs, and needs a branch of its own.
          body = wire::encode_abort(f.reason, f.retry_secs);
        }
      },
      decoded);
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = pairing::wire::decode_frame(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    fuzz::check(std::holds_alternative<pairing::PairingError::Protocol>(decoded.error().kind),
                "a body that does not decode is a protocol fault");
    return 0;
  }
  const Bytes body = written(*decoded);
  const auto again = pairing::wire::decode_frame(body);
  // Has to come before the comparison, which dereferences the result.
  fuzz::check(again.has_value(), "a frame written decodes");
  fuzz::check(*again == *decoded, "a frame written decodes to the same frame");
  // An empty snapshot still costs its two u32 counts, 8 bytes that the input may not have held, so
  // a seed can grow when written and is left out of the length check.
  const bool seed = std::holds_alternative<frame::Seed>(*decoded);
  // A seed without a snapshot is written with an empty one.
  if (!seed) fuzz::check(body.size() <= size, "a frame written is no longer than its body");
  return 0;
}
