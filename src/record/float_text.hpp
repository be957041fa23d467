#pragma once

#include <string>

namespace mox::record {

// The shortest text that reads back as `x`, in positional notation (no
// exponent), with ".0" added to whole numbers: 5.0 gives "5.0", 1e-7 gives
// "0.0000001".
std::string float_text(double x);

}  // namespace mox::record
