// The lines of an agent's history as a fetcher command prints them: no line
// is empty, holds a line feed or ends in white space, and the lines joined
// again split into the same lines.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "mox/live/history.hpp"
#include "mox/platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox;
  const auto lines = live::history::split_lines(fuzz::as_text(data, size));
  std::string joined;
  for (const auto& line : lines) {
    fuzz::check(!line.empty(), "no line is empty");
    fuzz::check(line.find('\n') == std::string::npos, "no line holds a line feed");
    fuzz::check(platform::text::trim_end(line) == line, "no line ends in white space");
    joined += line + "\r\n";
  }
  fuzz::check(live::history::split_lines(joined) == lines, "the lines joined split the same");
  return 0;
}
