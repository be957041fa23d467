/*
 * Derives a key from a subnet's seed and uses it for an HMAC that ties a proof to one role,
 * subnet, epoch, pair of machines and pair of nonces. A context derives the key once, when it is
 * built; making and checking a tag then need only the context. Both sides must append the same
 * fields in the same order, or their tags differ.
 */
#include "seedproof.hpp"

#include "mox/proto/crypto.hpp"
#include "seedproof_bodies.hpp"
#include "seedproof_labels.hpp"

namespace mox::net::seedproof {

namespace {

using seedproofx::put_bytes;
using seedproofx::put_u32;
using seedproofx::put_u64;

// The name's length before its bytes, so that no two (name, epoch) pairs feed
// the same bytes.
void put_subnet_and_epoch(Bytes& out, std::string_view subnet, std::uint64_t epoch) {
  put_u32(out, static_cast<std::uint32_t>(subnet.size()));
  put_bytes(out, subnet);
  put_u64(out, epoch);
}

}  // namespace

std::string_view role_name(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? "dialer" : "acceptor";
}

MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch) {
  Bytes info;
  info.reserve(kMeshKeyLabel.size() + 4 + subnet.size() + 8);
  put_bytes(info, kMeshKeyLabel);
  put_subnet_and_epoch(info, subnet, epoch);
  MeshKey key{};
  proto::crypto::hkdf_sha256(seed, info, key);
  return key;
}

// `key` is computed from the member `subnet`, as `name` has been moved from by then. Members are
// initialized in the order of their declaration, so `key` must stay declared after `subnet`.
SeedProofContext::SeedProofContext(std::span<const std::uint8_t> seed, std::string name,
                                   std::uint64_t seed_epoch, const PublicKey& dialer,
                                   const PublicKey& acceptor, const Nonce& of_dialer,
                                   const Nonce& of_acceptor)
    : subnet(std::move(name)),
      epoch(seed_epoch),
      dialer_key(dialer),
      acceptor_key(acceptor),
      dialer_nonce(of_dialer),
      acceptor_nonce(of_acceptor),
      key(mesh_key(seed, subnet, seed_epoch)) {}

Tag proof_tag(const SeedProofContext& context, SeedProofRole role) {
  Bytes data;
  data.reserve(kSeedProofLabel.size() + 8 + 4 + context.subnet.size() + 8 + 4 * 32);
  put_bytes(data, kSeedProofLabel);
  // The role makes the two sides' tags differ, so a tag sent back to its maker does not pass as
  // the other side's.
  put_bytes(data, role_name(role));
  put_subnet_and_epoch(data, context.subnet, context.epoch);
  put_bytes(data, context.dialer_key.bytes());
  put_bytes(data, context.acceptor_key.bytes());
  put_bytes(data, context.dialer_nonce);
  put_bytes(data, context.acceptor_nonce);
  return proto::crypto::hmac_sha256(context.key, data);
}

bool verify_tag(const SeedProofContext& context, SeedProofRole role,
                std::span<const std::uint8_t> tag) {
  const Tag expected = proof_tag(context, role);
  return proto::crypto::equal_constant_time(expected, tag);
}

}  // namespace mox::net::seedproof
