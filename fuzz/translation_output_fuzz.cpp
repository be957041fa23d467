// The reader that splits a translation binary's output into lines: fed in
// pieces of any size, it gives the lines a plain split at LF gives, a line past
// its bound told once by its first bytes and never kept, each byte looked at
// once. The first byte picks the bound, the second the size of the pieces;
// the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "translation_line_reader.hpp"

namespace {

using mox::broker::translation::LineReader;

// What the reader must give: each line, or "past" and its start.
std::vector<std::string> expected(std::string_view stream, std::size_t bound) {
  std::vector<std::string> out;
  auto take = [&](std::string_view line, bool ended) {
    if (line.size() > bound) {
      out.push_back("past " + std::string(line.substr(0, std::min(LineReader::kShown, bound + 1))));
      return;
    }
    if (!ended) {
      if (!line.empty()) out.push_back("last " + std::string(line));
      return;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back("line " + std::string(line));
  };
  for (std::size_t end; (end = stream.find('\n')) != std::string_view::npos;
       stream.remove_prefix(end + 1))
    take(stream.substr(0, end), true);
  take(stream, false);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t bound = data[0] % 64;
  const std::size_t piece = data[1] % 32 + 1;
  const std::string stream(mox::fuzz::as_text(data + 2, size - 2));

  LineReader reader(bound);
  std::vector<std::string> got;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    // A piece of its own, as a read buffer filled anew would be.
    const std::string fed = stream.substr(at, piece);
    reader.feed(fed);
    while (auto item = reader.next()) {
      if (const auto* line = std::get_if<LineReader::Line>(&*item))
        got.push_back("line " + std::string(line->text));
      else
        got.push_back("past " + std::string(std::get<LineReader::TooLong>(*item).start));
    }
  }
  if (auto last = reader.last_line()) got.push_back("last " + std::string(*last));
  mox::fuzz::check(got == expected(stream, bound), "the lines of a plain split");
  mox::fuzz::check(reader.looked_at() == stream.size(), "each byte looked at once");
  mox::fuzz::check(reader.most_kept() <= bound, "no more kept than the bound");
  return 0;
}
