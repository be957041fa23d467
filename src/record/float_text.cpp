/*
 * Turns a double into positional text by taking its shortest scientific form and moving the
 * decimal point by hand.
 */
#include "float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace mox::record {

std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  // With no precision given, to_chars emits the fewest digits that round-trip, at most 24
  // characters here, so the buffer cannot overflow.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is [-]d[.ddd]e[+-]NN: split it into sign, digits and decimal exponent.
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const auto e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int exponent = std::atoi(sci.c_str() + e + 1);
  // The decimal point goes after digit number exponent+1.
  const int point = exponent + 1;
  // 1.5e-03 has digits 15 and point -2, giving 0.0015.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1.5e+03 has point 4, so two zeros pad 15 to 1500.0.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace mox::record
