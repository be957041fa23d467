#pragma once

#include <cstdint>
#include <span>

namespace mox::platform::siphash {

// SipHash with the given numbers of compression rounds (per 8-byte word) and
// finalisation rounds, over one byte string with the 128-bit key (k0, k1).
std::uint64_t sip_hash(int compression_rounds, int finalization_rounds, std::uint64_t k0,
                       std::uint64_t k1, std::span<const std::uint8_t> data);

// SipHash-1-3, the variant the daemon's pipe names are derived with.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

}  // namespace mox::platform::siphash
