/*
 * Computes the keyed 64-bit SipHash of a byte span. The two key halves seed State, absorb mixes in
 * the data one 8-byte word at a time, and the final rounds are folded into one word.
 */
#include "mox/platform/siphash.hpp"

#include <bit>

namespace mox::platform::siphash {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }

  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

// Shifting byte by byte gives the same word on every byte order and needs no alignment. `n` must
// not exceed 8; bytes 01 02 give 0x0201, and none give 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return word;
}

}  // namespace

std::uint64_t sip_hash(int compression_rounds, int finalization_rounds, std::uint64_t k0,
                       std::uint64_t k1, std::span<const std::uint8_t> data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto absorb = [&](std::uint64_t m) {
    s.v3 ^= m;
    s.rounds(compression_rounds);
    s.v0 ^= m;
  };

  // For 19 bytes, `whole` is 16: two full words, then one with 3 bytes and the length 19 on top. A
  // multiple of 8 still gets that last word.
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) absorb(load_le(data.data() + at, 8));
  // The last word carries the remaining bytes and, in its top byte, the length mod 256.
  absorb(load_le(data.data() + whole, data.size() - whole) |
         (static_cast<std::uint64_t>(data.size() & 0xff) << 56));

  s.v2 ^= 0xff;
  s.rounds(finalization_rounds);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  return sip_hash(1, 3, k0, k1, data);
}

}  // namespace mox::platform::siphash
