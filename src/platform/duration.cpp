#include "mox/platform/duration.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace mox::platform {
namespace {

// whole.fraction with the fraction's trailing zeros dropped; `scale` is the
// value of one whole unit in the fraction's units.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale,
                    const char* unit) {
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    out += '.';
    for (std::uint64_t digit = scale / 10; digit > 0 && fraction > 0; digit /= 10) {
      out += static_cast<char>('0' + fraction / digit);
      fraction %= digit;
    }
  }
  return out + unit;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000)
    return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace mox::platform
