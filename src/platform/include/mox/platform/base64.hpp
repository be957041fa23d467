#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Base64 with the standard alphabet, always padded, read strictly (canonical
// padding only, no whitespace, unused bits zero), as the broker protocol's
// `data_b64` fields need it.
namespace mox::platform::base64 {

struct Base64Error {
  struct InvalidByte {
    std::size_t offset = 0;
    std::uint8_t byte = 0;
  };
  struct InvalidLength {
    std::size_t length = 0;
  };
  struct InvalidPadding {};
  struct InvalidLastSymbol {
    std::size_t offset = 0;
    std::uint8_t byte = 0;
  };
  using Kind = std::variant<InvalidByte, InvalidLength, InvalidPadding, InvalidLastSymbol>;
  Kind kind;

  std::string to_string() const;
};

// The length of the text of `bytes` bytes.
std::size_t encoded_size(std::size_t bytes);
// How many bytes a well-formed text decodes to, without decoding it.
std::size_t decoded_size(std::string_view text);
// Writes the text (encoded_size(bytes.size()) characters) at `out`; gives its end.
char* encode_into(char* out, std::span<const std::uint8_t> bytes);

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text);

}  // namespace mox::platform::base64
