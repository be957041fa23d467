/*
 * Peels lines off the front of a view and copies those that keep some text after trimming, so
 * "a\r\n\n  b" gives "a" and "  b".
 */
#include "mox/live/history.hpp"
#include "mox/platform/text.hpp"

namespace mox::live::history {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = platform::text::trim_end(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace mox::live::history
