#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The lines of a translation binary's output, split as its bytes come in.
namespace mox::broker::translation {

// The longest line a Text of `queue_bytes` bytes may need, so that every Text
// the input queue can take is read: a byte takes at most six characters as an
// escape ("\u001f"), and the object around the text a few more.
constexpr std::uint64_t line_bound(std::uint64_t queue_bytes) {
  constexpr std::uint64_t kEscaped = 6;
  constexpr std::uint64_t kAround = 4096;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  return queue_bytes > (kMost - kAround) / kEscaped ? kMost : queue_bytes * kEscaped + kAround;
}

// Splits a stream into lines at LF. Each byte is looked at once, whatever the
// pieces it comes in, and a line is kept up to `max_line` bytes; a longer one
// is told once, as it passes the bound, and the rest of it is skipped unkept.
class LineReader {
 public:
  // A line without its LF, and without a CR right before the LF.
  struct Line {
    std::string_view text;
  };
  // A line past the bound, shown by its first bytes.
  struct TooLong {
    std::string_view start;
  };
  using Item = std::variant<Line, TooLong>;

  // How much of a line past the bound is shown.
  static constexpr std::size_t kShown = 64;

  explicit LineReader(std::size_t max_line) : max_line_(max_line) {}

  // The next piece of the stream; it must stay as it is until next() gives none.
  void feed(std::string_view piece) { rest_ = piece; }
  // The next line, or line past the bound, in what was fed; none once all of
  // it was looked at. What it shows lasts until the next call.
  std::optional<Item> next();
  // At the end of the stream: the line that had no LF, if any and not past
  // the bound, as it stands.
  std::optional<std::string_view> last_line();

  std::uint64_t looked_at() const { return looked_at_; }
  // The most bytes held at once for a line.
  std::size_t most_kept() const { return most_kept_; }

 private:
  void keep(std::string_view bytes);
  // Done with what is kept; a large buffer goes back.
  void forget_kept();

  const std::size_t max_line_;
  std::string_view rest_;
  // The start of a line that came in pieces; a vector, whose reserve takes
  // no more than it is asked for.
  std::vector<char> kept_;
  // The line given last was kept_, which goes at the next call.
  bool kept_given_ = false;
  // In a line past the bound, until its LF.
  bool skipping_ = false;
  std::string shown_;
  std::uint64_t looked_at_ = 0;
  std::size_t most_kept_ = 0;
};

}  // namespace mox::broker::translation
