#include "mox/platform/heap.hpp"

#include <malloc.h>

namespace mox::platform::heap {

// A refusal leaves the default arenas: more memory, nothing wrong.
void share_arenas() { (void)::mallopt(M_ARENA_MAX, kSharedArenas); }

}  // namespace mox::platform::heap
