#include "mox/platform/base64.hpp"

#include <fmt/format.h>

#include <array>

#include "base64_avx2.hpp"

namespace mox::platform::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

std::unexpected<Base64Error> fail(Base64Error::Kind kind) {
  return std::unexpected(Base64Error{kind});
}

std::string text_of(const Base64Error::InvalidByte& e) {
  return fmt::format("Invalid symbol {}, offset {}.", e.byte, e.offset);
}
std::string text_of(const Base64Error::InvalidLength& e) {
  return fmt::format("Invalid input length: {}", e.length);
}
std::string text_of(const Base64Error::InvalidPadding&) { return "Invalid padding"; }
std::string text_of(const Base64Error::InvalidLastSymbol& e) {
  return fmt::format("Invalid last symbol {}, offset {}.", e.byte, e.offset);
}

}  // namespace

std::string Base64Error::to_string() const {
  return std::visit([](const auto& k) { return text_of(k); }, kind);
}

std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::size_t decoded_size(std::string_view text) {
  std::size_t pads = 0;
  if (!text.empty() && text.back() == kPad) ++pads;
  if (text.size() > 1 && text[text.size() - 2] == kPad) ++pads;
  return text.size() / 4 * 3 - pads;
}

char* encode_into(char* out, std::span<const std::uint8_t> bytes) {
  std::size_t i = avx2::encode_blocks(bytes.data(), bytes.size(), out);
  out += i / 3 * 4;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *out++ = kAlphabet[(n >> 18) & 0x3F];
    *out++ = kAlphabet[(n >> 12) & 0x3F];
    *out++ = kAlphabet[(n >> 6) & 0x3F];
    *out++ = kAlphabet[n & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    *out++ = kAlphabet[(n >> 18) & 0x3F];
    *out++ = kAlphabet[(n >> 12) & 0x3F];
    *out++ = rest == 2 ? kAlphabet[(n >> 6) & 0x3F] : '=';
    *out++ = '=';
  }
  return out;
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The length given to the callback may be the capacity: the text's own is returned.
  out.resize_and_overwrite(encoded_size(bytes.size()), [&](char* data, std::size_t) {
    return encode_into(data, bytes) - data;
  });
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The checks run in a fixed order, so each malformed text has one answer: a
// stray byte at the very end of a 4n+1 text; then any byte of the groups before
// the last one ("=" included); then the last group symbol by symbol; then its
// length, its padding and its unused bits.
std::expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text) {
  const auto in = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const std::size_t rem = in.size() % 4;
  if (rem == 1) {
    const std::uint8_t last = in.back();
    if (last != kPad && kDecode[last] == kInvalid)
      return fail(Base64Error::InvalidByte{in.size() - 1, last});
  }
  // The last group, even a whole one, may hold padding and is read apart.
  std::size_t body = in.size() - rem;
  if (rem == 0 && body >= 4) body -= 4;

  std::vector<std::uint8_t> out(in.size() / 4 * 3 + 3);
  // Whole blocks of plain symbols go fast; a block with anything else is
  // read again group by group below, which finds the first bad byte.
  std::size_t i = avx2::decode_blocks(in.data(), body, out.data());
  std::size_t at = i / 4 * 3;
  for (; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
      const std::uint8_t v = kDecode[in[j]];
      if (v == kInvalid) return fail(Base64Error::InvalidByte{j, in[j]});
      n = (n << 6) | v;
    }
    out[at++] = static_cast<std::uint8_t>(n >> 16);
    out[at++] = static_cast<std::uint8_t>(n >> 8);
    out[at++] = static_cast<std::uint8_t>(n);
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t count = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t k = 0; body + k < in.size(); ++k) {
    const std::uint8_t b = in[body + k];
    if (b == kPad) {
      // Padding may follow only the second or third symbol of a group.
      if (k < 2) return fail(Base64Error::InvalidByte{body + k, b});
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return fail(Base64Error::InvalidByte{body + first_pad, kPad});
    const std::uint8_t v = kDecode[b];
    if (v == kInvalid) return fail(Base64Error::InvalidByte{body + k, b});
    last_symbol = b;
    morsels[count++] = v;
  }
  if (!in.empty() && count < 2) return fail(Base64Error::InvalidLength{body + count});
  if ((pads + count) % 4 != 0) return fail(Base64Error::InvalidPadding{});

  const std::size_t tail_bytes = count * 6 / 8;
  const std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                          (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::uint32_t unused = ~0u >> (tail_bytes * 8);
  if ((n & unused) != 0) return fail(Base64Error::InvalidLastSymbol{body + count - 1, last_symbol});
  for (std::size_t k = 0; k < tail_bytes; ++k)
    out[at++] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
  out.resize(at);
  return out;
}

}  // namespace mox::platform::base64
