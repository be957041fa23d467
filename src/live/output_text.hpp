#pragma once

#include <string>

#include "mox/platform/utf8.hpp"

// What the live library reads of a bounded run's output: text, or nothing.
namespace mox::live::output_text {

// The bytes when they are UTF-8, else the empty text: a command that writes
// something else has said nothing a note or a history line could hold.
inline std::string text_of(std::string bytes) {
  if (!platform::text::is_valid_utf8(bytes)) return {};
  return bytes;
}

}  // namespace mox::live::output_text
