#pragma once

#include <array>
#include <cstdint>

namespace mox::proto::identity {

// Whether 32 bytes are the canonical compressed form of an Ed25519 curve
// point (RFC 8032 section 5.1.3): y below p, an x for that y on the curve,
// and no sign bit on x = 0. Small-order points count as points.
bool is_curve_point(const std::array<std::uint8_t, 32>& compressed);

}  // namespace mox::proto::identity
