// The bodies that follow the seed proof on a mesh link, as a peer sends them:
// a list of seed records that decodes is exactly the encoding of what it
// decoded to; a roster snapshot that decodes encodes to a body that decodes
// to the same snapshot (its addresses are JSON, whose text may differ). The
// first byte picks the body.
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "seedproof_bodies.hpp"

namespace {

using namespace mox;
namespace seedproofx = net::seedproofx;

// An address that is JSON null is written as no address.
bool same_snapshot(const seedproofx::RosterSnapshot& a, const seedproofx::RosterSnapshot& b) {
  if (a.tombstones != b.tombstones || a.members.size() != b.members.size()) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    auto left = a.members[i];
    if (left.address && left.address->is_null()) left.address.reset();
    if (!(left == b.members[i])) return false;
  }
  return true;
}

void read_roster(std::span<const std::uint8_t> body) {
  const auto snapshot = seedproofx::decode_roster(body);
  if (!snapshot) return;
  const auto encoded = seedproofx::encode_roster(snapshot->members, snapshot->tombstones);
  const auto back = seedproofx::decode_roster(encoded);
  fuzz::check(back.has_value(), "a snapshot encoded decodes");
  fuzz::check(same_snapshot(*snapshot, *back), "a snapshot encoded decodes to the same");
  fuzz::check(seedproofx::encode_roster(back->members, back->tombstones) == encoded,
              "encode, decode, encode gives the same body");
}

void read_records(std::span<const std::uint8_t> body) {
  const auto records = seedproofx::decode_records(body);
  if (!records) return;
  const auto encoded = seedproofx::encode_records(*records);
  fuzz::check(std::ranges::equal(encoded, body), "a body is the encoding of its records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  if (data[0] % 2 == 0)
    read_roster(body);
  else
    read_records(body);
  return 0;
}
