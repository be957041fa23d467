/*
 * Computes the joiner's proof in two calls: start makes the secret and message A, and finish
 * derives the shared key, checks the holder's MAC and returns the joiner's own. The SpakePending
 * carries the state from one to the other. Identities and MACs are built from the same Transcript,
 * so ends that differ in any of its fields disagree even with the same code. Both ends must build
 * these bytes in the same order and form.
 */
#include "pairing_spake.hpp"

#include "mox/platform/big_endian.hpp"
#include "mox/platform/text.hpp"
#include "mox/proto/crypto.hpp"
#include "pairing_labels.hpp"
#include "spake2.hpp"

namespace mox::net::pairing {
namespace transcript {
namespace {

using platform::text::bytes_of;

void put_raw(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Eight bytes, highest first: 3 becomes seven zero bytes and then 3.
Bytes u64_bytes(std::uint64_t value) {
  Bytes out;
  platform::big_endian::put_u64(out, value);
  return out;
}

}  // namespace

// These words are hashed into identities and MACs, so changing one breaks agreement with the other
// end.
std::string_view role_name(Role role) {
  return role == Role::Initiator ? "initiator" : "responder";
}

Bytes spake_identity(const Transcript& t, Role role) {
  Bytes out;
  // The label goes in raw and all other fields through put_lp, while confirm_mac puts its integers
  // and keys raw; the two layouts are not interchangeable.
  put_raw(out, bytes_of(labels::kSpakeIdentity));
  put_lp(out, bytes_of(role_name(role)));
  put_lp(out, bytes_of(t.subnet));
  put_lp(out, u64_bytes(t.announce));
  put_lp(out, u64_bytes(t.start));
  put_lp(out, proto::identity::pubkey_bytes(t.initiator_key));
  put_lp(out, proto::identity::pubkey_bytes(t.responder_key));
  return out;
}

Tag confirm_mac(const Transcript& t, const SharedKey& key, Role role,
                std::span<const std::uint8_t> message_a, std::span<const std::uint8_t> message_b) {
  Bytes input;
  put_raw(input, bytes_of(labels::kConfirmMac));
  // The role makes the two MACs differ over otherwise equal input, so a MAC sent back to its maker
  // does not pass as the other side's.
  put_raw(input, bytes_of(role_name(role)));
  put_lp(input, message_a);
  put_lp(input, message_b);
  put_lp(input, bytes_of(t.subnet));
  put_raw(input, u64_bytes(t.announce));
  put_raw(input, u64_bytes(t.start));
  put_raw(input, proto::identity::pubkey_bytes(t.initiator_key));
  put_raw(input, proto::identity::pubkey_bytes(t.responder_key));
  return proto::crypto::hmac_sha256(key, input);
}

bool verify_mac(const Transcript& t, const SharedKey& key, Role role,
                std::span<const std::uint8_t> message_a, std::span<const std::uint8_t> message_b,
                std::span<const std::uint8_t> received) {
  // The role is that of the side that sent the MAC, not of the side checking it.
  const Tag expected = confirm_mac(t, key, role, message_a, message_b);
  return proto::crypto::equal_constant_time(expected, received);
}

}  // namespace transcript

namespace spake {

Bytes password(std::string_view code) { return Bytes(code.begin(), code.end()); }

std::pair<SpakePending, Bytes> start(Transcript transcript, std::string_view code) {
  return start_with_secret(std::move(transcript), code, spake2::random_scalar());
}

std::pair<SpakePending, Bytes> start_with_secret(Transcript transcript, std::string_view code,
                                                 const Scalar& secret) {
  const Bytes pw = password(code);
  // Message A is left empty at first, since it is computed from the secret and password stored
  // here.
  SpakePending pending{secret, spake2::password_scalar(pw), std::move(transcript), {}};
  pending.message_a = spake2::message(spake2::Side::A, pending.secret, pending.password);
  // Copied before pending is moved: one copy is sent, the other is needed in finish for the key
  // and both MACs.
  Bytes message_a = pending.message_a;
  return {std::move(pending), std::move(message_a)};
}

std::expected<Tag, SpakeFailure> finish(SpakePending pending,
                                        std::span<const std::uint8_t> message_b,
                                        std::span<const std::uint8_t> responder_mac) {
  // The initiator is always side A; exchanging the identities would give another key than the
  // holder's.
  const Bytes id_a = transcript::spake_identity(pending.transcript, Role::Initiator);
  const Bytes id_b = transcript::spake_identity(pending.transcript, Role::Responder);
  auto key = spake2::shared_key(spake2::Side::A, pending.secret, pending.password, id_a, id_b,
                                pending.message_a, message_b);
  if (!key) return std::unexpected(SpakeFailure{key.error()});
  // A wrong code still yields a key, only a different one, so it shows up here as a MAC mismatch
  // and not as an error of shared_key.
  if (!transcript::verify_mac(pending.transcript, *key, Role::Responder, pending.message_a,
                              message_b, responder_mac)) {
    return std::unexpected(SpakeFailure{std::nullopt});
  }
  return transcript::confirm_mac(pending.transcript, *key, Role::Initiator, pending.message_a,
                                 message_b);
}

}  // namespace spake
}  // namespace mox::net::pairing
