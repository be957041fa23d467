#pragma once

// The C library's heap. By default a thread that allocates while others do
// gets an arena of its own, up to eight per core, and memory freed in an arena
// serves only that arena's later allocations: a process with a thread per
// connection then holds many times the memory it uses at once.
namespace mox::platform::heap {

// How many arenas the threads share once share_arenas() has run.
inline constexpr int kSharedArenas = 2;

// Threads that start allocating from now on share kSharedArenas arenas with
// those that already do. It holds only in a process that has made at most
// eight arenas so far, as the C library fixes its limit past that; a build
// under a sanitizer, whose allocator serves instead, ignores it.
void share_arenas();

}  // namespace mox::platform::heap
