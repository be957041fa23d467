// The terminal reader's count of cursor-position queries in a child's output:
// the count is the number of ESC [ 6 n in the bytes, however the reads split
// them. The first byte picks where the output is split.
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_check.hpp"
#include "mox/term/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox::term::reader;
  if (size < 1) return 0;
  const std::span<const std::uint8_t> output(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(output.data()), output.size());

  std::uint64_t expected = 0;
  for (auto at = text.find("\x1b[6n"); at != std::string_view::npos;
       at = text.find("\x1b[6n", at + 4))
    ++expected;

  CprMatcher whole;
  mox::fuzz::check(count_cpr_queries(whole, output) == expected, "every query counted once");

  const std::size_t step = data[0] % 7 + 1;
  CprMatcher split;
  std::uint64_t counted = 0;
  for (std::size_t at = 0; at < output.size(); at += step)
    counted += count_cpr_queries(split, output.subspan(at, std::min(step, output.size() - at)));
  mox::fuzz::check(counted == expected, "a query split across reads counted once");
  return 0;
}
