#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The base64 form of `data_b64` fields: the standard alphabet, always padded,
// read strictly (canonical padding only, no whitespace, unused bits zero).
namespace mox::wire::msg {

struct Base64Error {
  enum class Kind { InvalidByte, InvalidLength, InvalidPadding, InvalidLastSymbol };
  Kind kind = Kind::InvalidByte;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol: index; InvalidLength: the length
  std::uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol

  std::string to_string() const;
};

std::string encode_b64(std::span<const std::uint8_t> bytes);
std::string encode_b64(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, Base64Error> decode_b64(std::string_view text);

}  // namespace mox::wire::msg
