/*
 * Encodes and decodes the messages of the proof stream, each a kind byte followed by a body laid
 * out for that kind. Encoding visits the variant and writes the body of the alternative it holds;
 * decoding picks a decoder by the first byte and gives it a Reader over the rest. Each decoder
 * must use up its body exactly, and every refusal returns the same empty error.
 */
#include <algorithm>

#include "mox/platform/utf8.hpp"
#include "seedproof.hpp"
#include "seedproof_bodies.hpp"

namespace mox::net::seedproof {

namespace {

using seedproofx::put_bytes;
using seedproofx::put_lp;
using seedproofx::put_u32;
using seedproofx::put_u64;
using seedproofx::Reader;

// Room kept for an offer's names before they arrive; more grow the list as
// they come, so a forged count allocates nothing beyond the message.
constexpr std::size_t kReservedNames = 64;

// Left unscoped so that a kind converts to the byte that encode writes and compares with the byte
// that decode reads, without casts.
enum Kind : std::uint8_t { kReserved0 = 0, kReserved1 = 1, kOffer = 2, kProofs = 3 };

// The sizes of the fixed parts: the kind byte, a count, an epoch.
constexpr std::size_t kKindLen = 1;
constexpr std::size_t kCountLen = 4;
constexpr std::size_t kEpochLen = 8;
constexpr std::size_t kReservedLen = SeedProofMsg::kReservedLen;
constexpr std::size_t kOfferHeadLen = kNonceLen + kCountLen;
constexpr std::size_t kProofEntryLen = kEpochLen + kTagLen;
// Room guessed for each offer name: its length and a short name.
constexpr std::size_t kNameGuess = 16;

std::unexpected<DecodeError> refused() { return std::unexpected(DecodeError{}); }

// Serves both reserved kinds, whose bodies look alike; `Value` decides which alternative of the
// variant is filled.
template <class Value>
[[nodiscard]] std::expected<SeedProofMsg, DecodeError> decode_value(Reader& reader) {
  // The exact size lets the result of take be used unchecked below, and makes a check for leftover
  // bytes unnecessary.
  if (reader.remaining() != kReservedLen) return refused();
  Value out;
  auto bytes = reader.take(kReservedLen);
  std::copy(bytes->begin(), bytes->end(), out.value.begin());
  return SeedProofMsg{out};
}

[[nodiscard]] std::expected<SeedProofMsg, DecodeError> decode_offer(Reader& reader) {
  // With at least 32 + 4 = 36 bytes left, the nonce and the count are both there, which is why
  // neither is checked below.
  if (reader.remaining() < kOfferHeadLen) return refused();
  SeedProofMsg::Offer offer;
  auto nonce = reader.take(kNonceLen);
  std::copy(nonce->begin(), nonce->end(), offer.nonce.begin());
  const std::uint32_t count = *reader.u32();
  // A count of 3 reserves 3 places and a count of a million reserves 64; the loop then stops at
  // the first name the body does not hold.
  offer.names.reserve(std::min<std::size_t>(count, kReservedNames));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto name = reader.text();
    if (!name) return refused();
    offer.names.push_back(std::move(*name));
  }
  if (!reader.at_end()) return refused();
  return SeedProofMsg{std::move(offer)};
}

[[nodiscard]] std::expected<SeedProofMsg, DecodeError> decode_proofs(Reader& reader) {
  const auto count = reader.u32();
  // The limit is tested before any entry is read. A count of zero is accepted, giving a message
  // without proofs.
  if (!count || *count > kMaxProofEntries) return refused();
  SeedProofMsg::Proofs proofs;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto epoch = reader.u64();
    auto tag = reader.take(kTagLen);
    if (!epoch || !tag) return refused();
    ProofEntry entry{*epoch, {}};
    std::copy(tag->begin(), tag->end(), entry.tag.begin());
    proofs.entries.push_back(entry);
  }
  if (!reader.at_end()) return refused();
  return SeedProofMsg{std::move(proofs)};
}

}  // namespace

Bytes SeedProofMsg::encode() const {
  Bytes out;
  std::visit(
      [&](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, Reserved0> || std::is_same_v<V, Reserved1>) {
          out.reserve(kKindLen + kReservedLen);
          out.push_back(std::is_same_v<V, Reserved0> ? kReserved0 : kReserved1);
          put_bytes(out, value.value);
        } else if constexpr (std::is_same_v<V, Offer>) {
          // Exact but for the names, whose share is a guess; longer ones merely make the vector
          // grow.
          out.reserve(kKindLen + kOfferHeadLen + kNameGuess * value.names.size());
          out.push_back(kOffer);
          put_bytes(out, value.nonce);
          put_u32(out, static_cast<std::uint32_t>(value.names.size()));
          for (const auto& name : value.names) put_lp(out, name);
        } else {
          // Two entries make 1 + 4 + 2 * 40 = 85 bytes. The number of entries is not checked here,
          // so the caller must keep to kMaxProofEntries for the message to decode.
          out.reserve(kKindLen + kCountLen + kProofEntryLen * value.entries.size());
          out.push_back(kProofs);
          put_u32(out, static_cast<std::uint32_t>(value.entries.size()));
          for (const auto& entry : value.entries) {
            put_u64(out, entry.epoch);
            put_bytes(out, entry.tag);
          }
        }
      },
      body);
  return out;
}

std::expected<SeedProofMsg, DecodeError> SeedProofMsg::decode(
    std::span<const std::uint8_t> message) {
  // Must come first, since both the subspan and the kind byte need at least one byte.
  if (message.empty()) return refused();
  Reader reader(message.subspan(1));
  switch (message[0]) {
    case kReserved0:
      return decode_value<Reserved0>(reader);
    case kReserved1:
      return decode_value<Reserved1>(reader);
    case kOffer:
      return decode_offer(reader);
    case kProofs:
      return decode_proofs(reader);
    default:
      return refused();
  }
}

}  // namespace mox::net::seedproof
