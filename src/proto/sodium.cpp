/*
 * Starts libsodium on the first call and remembers the result for later ones.
 */
#include "mox/proto/sodium.hpp"

#include <sodium.h>

#include "mox/platform/fatal.hpp"

namespace mox::proto::sodium {

void ensure_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) platform::fatal("Error: libsodium could not be initialised");
}

}  // namespace mox::proto::sodium
