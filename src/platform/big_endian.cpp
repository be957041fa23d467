/*
 * Writes and reads length-prefixed binary fields whose lengths are big-endian 32-bit numbers.
 * Reader moves through its body by way of take(), and a read that fails leaves the position where
 * it was, so the caller can try another reading from there.
 */
#include "mox/platform/big_endian.hpp"

#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::platform::big_endian {

void put_lp(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_lp(std::vector<std::uint8_t>& out, std::string_view text) {
  put_lp(out, text::bytes_of(text));
}

// Each byte shifts the earlier ones up: 01 02 gives 1 * 256 + 2 = 258. Past eight bytes the first
// ones would be shifted out.
std::uint64_t read(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = value << 8 | b;
  return value;
}

std::optional<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  if (n > remaining()) return std::nullopt;
  auto piece = body_.subspan(position_, n);
  position_ += n;
  return piece;
}

std::optional<std::uint8_t> Reader::byte() {
  auto piece = take(1);
  if (!piece) return std::nullopt;
  return (*piece)[0];
}

std::optional<std::uint32_t> Reader::u32() {
  auto piece = take(4);
  if (!piece) return std::nullopt;
  return static_cast<std::uint32_t>(read(*piece));
}

std::optional<std::uint64_t> Reader::u64() {
  auto piece = take(8);
  if (!piece) return std::nullopt;
  return read(*piece);
}

// The length may be read before the bytes turn out too few, so the saved copy also undoes that
// step.
std::optional<std::span<const std::uint8_t>> Reader::field() {
  const Reader start = *this;
  auto length = u32();
  if (!length) return std::nullopt;
  auto piece = take(*length);
  if (!piece) *this = start;
  return piece;
}

std::optional<std::string> Reader::text() {
  const Reader start = *this;
  auto raw = field();
  if (!raw) return std::nullopt;
  std::string text(raw->begin(), raw->end());
  if (!text::is_valid_utf8(text)) {
    *this = start;
    return std::nullopt;
  }
  return text;
}

}  // namespace mox::platform::big_endian
