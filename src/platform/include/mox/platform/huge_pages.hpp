#pragma once

#include <cstddef>

// Blocks of memory for many equal buffers that come and go, aligned to a huge
// page and backed by one where the system gives them: touching a fresh block
// then costs one page fault rather than 512, which on a virtual machine costs
// more than filling the memory.
namespace mox::platform::huge_pages {

inline constexpr std::size_t kBlockBytes = std::size_t{2} << 20;

// kBlockBytes of zeroed memory aligned to kBlockBytes; null when the system gives none.
void* map_block();
void unmap_block(void* block);

}  // namespace mox::platform::huge_pages
