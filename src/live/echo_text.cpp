/*
 * Shapes the role's output into the note's body and into a short digest line. The body keeps the
 * output's inner layout, while the summary first flattens white space and then cuts by code
 * points, so a multi-byte character is never split.
 */
#include <fmt/format.h>

#include <cstddef>

#include "echo_steps.hpp"
#include "mox/live/echo.hpp"
#include "mox/platform/text.hpp"
#include "mox/store/history.hpp"
#include "mox/store/time_format.hpp"

namespace mox::live::echo {
namespace {

constexpr std::size_t kSummaryChars = 200;
constexpr char32_t kEllipsis = U'\u2026';

// The words of the text joined by single blanks.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A gap is remembered, not written, until another word follows, which drops leading and trailing
  // white space: " a \n b " becomes "a b".
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (platform::text::is_unicode_whitespace(platform::text::next_code_point(text, pos))) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::string commune_body(std::string_view label, std::string_view output) {
  return fmt::format("Source: {}\n{}\n", label, platform::text::trim_end(output));
}

std::string summarize(std::string_view text) {
  std::string collapsed = collapse_white_space(text);
  std::size_t cut = 0;
  for (std::size_t chars = 0; chars < kSummaryChars && cut < collapsed.size(); ++chars)
    platform::text::next_code_point(collapsed, cut);
  // The loop leaves a byte offset in cut. Exactly 200 characters reach the end and return
  // unmarked; 201 are cut to 200 plus the ellipsis.
  if (cut == collapsed.size()) return collapsed;
  collapsed.resize(cut);
  platform::text::append_utf8(collapsed, kEllipsis);
  return collapsed;
}

void echo_mirror(const store::Home& home, std::string_view agent, std::string_view context_kind,
                 std::string_view output) {
  // The digest line only mirrors the note already written, which holds the whole output.
  (void)store::history::append_digest(home.perch_dir(agent), context_kind, summarize(output),
                                      store::time_format::now_utc());
}

}  // namespace mox::live::echo
