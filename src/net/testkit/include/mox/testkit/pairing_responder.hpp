#pragma once

#include <string_view>

#include "pairing_spake.hpp"
#include "spake2.hpp"

// The seed holder's half of the code proof, as the tests play it: SPAKE2 side
// B over the same transcript, its MAC as responder and its check of the
// joiner's MAC.
namespace mox::net::pairing::testing {

struct ResponderProof {
  Bytes message_b;
  Tag mac{};           // the responder's
  Tag expected_mac{};  // the initiator's, as the seed holder expects it
};

inline ResponderProof respond(const Transcript& t, std::string_view code,
                              std::span<const std::uint8_t> message_a,
                              const spake2::Scalar& secret = spake2::random_scalar()) {
  const auto w = spake2::password_scalar(spake::password(code));
  ResponderProof out;
  out.message_b = spake2::message(spake2::Side::B, secret, w);
  const Bytes id_a = transcript::spake_identity(t, Role::Initiator);
  const Bytes id_b = transcript::spake_identity(t, Role::Responder);
  auto key = spake2::shared_key(spake2::Side::B, secret, w, id_a, id_b, out.message_b, message_a);
  if (!key) throw std::runtime_error(key.error());
  out.mac = transcript::confirm_mac(t, *key, Role::Responder, message_a, out.message_b);
  out.expected_mac = transcript::confirm_mac(t, *key, Role::Initiator, message_a, out.message_b);
  return out;
}

inline spake2::Scalar small_scalar(std::uint8_t n) {
  spake2::Scalar s{};
  s[0] = n;  // little-endian
  return s;
}

}  // namespace mox::net::pairing::testing
