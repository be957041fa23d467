/*
 * Writes and reads a routing header held in one HTML comment, such as `<!-- mox:source=llm
 * mox:routed_at_ms=5 mox:node=a mox:vector=a:1,b:2 -->`. Source and time are required; node and
 * vector are optional. Reading splits the inside of the comment on white space and matches each
 * piece by its key, so the order of the fields does not matter. The vector clock has its own text
 * form, nested in the header as a single piece.
 */
#include "mox/store/routing_header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "mox/platform/text.hpp"

namespace mox::store::history {
namespace {

namespace text = platform::text;

constexpr std::string_view kOpener = "<!--";
constexpr std::string_view kCloser = "-->";
constexpr std::string_view kSourceKey = "mox:source=";
constexpr std::string_view kTimeKey = "mox:routed_at_ms=";
constexpr std::string_view kNodeKey = "mox:node=";
constexpr std::string_view kVectorKey = "mox:vector=";

// Pieces of `s` between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> tokens;
  // npos means no piece is open. For "a  b", the piece "a" opens at 0 and closes at 1, the second
  // space closes nothing, and "b" opens at 3 and is pushed after the loop.
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    // Saved before next_code_point moves `pos`, since a piece starts or ends where the code point
    // begins.
    const std::size_t here = pos;
    if (text::is_unicode_whitespace(text::next_code_point(s, pos))) {
      if (start != std::string_view::npos) tokens.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(s.substr(start));
  return tokens;
}

// Shortens the token only on a match, so a chain of tests can try one key after another on the
// same token.
bool take_prefix(std::string_view& token, std::string_view prefix) {
  if (!token.starts_with(prefix)) return false;
  token.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::optional<RoutingSource> RoutingSource::parse(std::string_view text) {
  if (text == "direct") return RoutingSource(Direct);
  if (text == "llm") return RoutingSource(Llm);
  return std::nullopt;
}

std::string_view RoutingSource::as_str() const { return value_ == Direct ? "direct" : "llm"; }

// Skips items it cannot use instead of failing, and the last of several equal keys wins:
// "a:1,b:x,:4,a:3" gives just a=3. Empty text gives an empty clock.
VectorClock VectorClock::parse(std::string_view s) {
  VectorClock clock;
  for (;;) {
    const std::size_t comma = s.find(',');
    // Without a comma, `comma` is npos and substr takes all that remains, which makes this the
    // last item.
    const std::string_view item = s.substr(0, comma);
    if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
      const std::string_view key = text::trim(item.substr(0, colon));
      const auto value = text::parse_u64(text::trim(item.substr(colon + 1)));
      if (value && !key.empty()) clock.entries_[std::string(key)] = *value;
    }
    if (comma == std::string_view::npos) return clock;
    s.remove_prefix(comma + 1);
  }
}

std::string VectorClock::render() const {
  std::string out;
  for (const auto& [key, value] : entries_) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}:{}", key, value);
  }
  return out;
}

// `n` is a value to reach, not an amount to add: an entry at 5 stays 5 when bumped with 3 and
// becomes 8 when bumped with 8.
void VectorClock::bump(std::string_view node, std::uint64_t n) {
  auto [it, inserted] = entries_.try_emplace(std::string(node), n);
  if (!inserted) it->second = std::max(it->second, n);
}

// Takes the larger value for each node: {a:1, b:4} with {a:3} gives {a:3, b:4}.
VectorClock VectorClock::merge(const VectorClock& a, const VectorClock& b) {
  VectorClock out = a;
  for (const auto& [key, value] : b.entries_) out.bump(key, value);
  return out;
}

std::string RoutingHeader::render() const {
  std::string out =
      fmt::format("{} {}{} {}{}", kOpener, kSourceKey, source.as_str(), kTimeKey, routed_at_ms);
  // The node is written as it stands, and parse splits on white space, so it reads back whole only
  // if it contains none.
  if (node) out += fmt::format(" {}{}", kNodeKey, *node);
  if (!vector.empty()) out += fmt::format(" {}{}", kVectorKey, vector.render());
  out += fmt::format(" {}", kCloser);
  return out;
}

std::optional<RoutingHeader> RoutingHeader::parse(std::string_view line) {
  std::string_view s = text::trim(line);
  // The opener is removed before the closer is looked for, so the two cannot share dashes: "<!-->"
  // leaves ">" and is refused.
  if (!take_prefix(s, kOpener) || !s.ends_with(kCloser)) return std::nullopt;
  s.remove_suffix(kCloser.size());

  std::optional<RoutingSource> source;
  std::optional<std::uint64_t> time;
  RoutingHeader header;
  for (std::string_view token : split_whitespace(s)) {
    // Tokens with no known key are ignored. A repeated key overwrites the earlier one, so a later
    // source or time that fails to parse makes the whole header fail below.
    if (take_prefix(token, kSourceKey))
      source = RoutingSource::parse(token);
    else if (take_prefix(token, kTimeKey))
      time = text::parse_u64(token);
    else if (take_prefix(token, kNodeKey))
      header.node = std::string(token);
    else if (take_prefix(token, kVectorKey))
      header.vector = VectorClock::parse(token);
  }
  if (!source || !time) return std::nullopt;
  header.source = *source;
  header.routed_at_ms = *time;
  return header;
}

std::optional<RoutingHeader> RoutingHeader::parse_text(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // The '\r' is dropped here only as part of a "\r\n" ending; with no newline the text goes to
  // parse whole.
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return parse(line);
}

}  // namespace mox::store::history
