#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Numbers in network byte order, as every pairing, mesh and rendezvous message
// writes them.
namespace mox::net::big_endian {

// Appends the `width` low bytes of `value`, most significant first.
inline void put(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) { put(out, value, 4); }
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) { put(out, value, 8); }

// A 4-byte length, then the bytes: how these messages write a field whose
// length varies.
inline void put_lp(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The number that `bytes` (at most eight of them) write, most significant first.
inline std::uint64_t read(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = value << 8 | b;
  return value;
}

}  // namespace mox::net::big_endian
