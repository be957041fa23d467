#pragma once

#include <cstdint>
#include <span>

#include "mox/platform/io_error.hpp"

namespace mox::platform::os_random {

// Fills `out` with bytes from the OS's random source (getrandom), waiting for
// it to be seeded.
[[nodiscard]] IoResult<> fill(std::span<std::uint8_t> out);

}  // namespace mox::platform::os_random
