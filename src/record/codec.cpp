/*
 * Words the refusal of an enumeration name that matches no variant, phrasing the accepted names by
 * how many there are.
 */
#include "mox/record/codec.hpp"

namespace mox::record {

std::string unknown_variant_message(std::string_view found, const std::string_view* names,
                                    std::size_t count) {
  std::string expected;
  if (count == 0) {
    expected = "there are no variants";
  } else if (count == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    expected = "expected one of ";
    // The separator precedes each name but the first, so a, b and c become `a`, `b`, `c`.
    for (std::size_t i = 0; i < count; ++i)
      expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  return fmt::format("unknown variant `{}`, {}", found, expected);
}

}  // namespace mox::record
