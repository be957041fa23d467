/*
 * Fills the whole buffer with getrandom, looping because one call may return fewer bytes than
 * asked or be interrupted by a signal.
 */
#include "mox/platform/os_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace mox::platform::os_random {

IoResult<> fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace mox::platform::os_random
