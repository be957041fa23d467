#pragma once

#include <string>
#include <string_view>

namespace mox::platform::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by one U+FFFD
// (the usual "lossy" decoding, so a truncated character costs one replacement).
std::string from_utf8_lossy(std::string_view bytes);

}  // namespace mox::platform::text
