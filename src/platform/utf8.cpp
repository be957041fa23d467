#include "mox/platform/utf8.hpp"

#include <cstddef>

namespace mox::platform::text {
namespace {

// Length of the valid character at `pos`, or 0 when the bytes there are not
// one; `consumed` then holds how many bytes form the maximal invalid prefix.
std::size_t valid_length(std::string_view s, std::size_t pos, std::size_t& consumed) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(pos);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    const unsigned char b = at(pos + i);
    // Only the second byte has a narrowed range.
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    consumed = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t consumed = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t n = valid_length(bytes, pos, consumed);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t consumed = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t n = valid_length(bytes, pos, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

}  // namespace mox::platform::text
