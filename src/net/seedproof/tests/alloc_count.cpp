/*
 * Replaces the global operator new and delete so that a test can measure, per thread, how many
 * bytes were asked for while an AllocCount exists; the totals are thread-wide, so use one at a
 * time.
 */
#include "alloc_count.hpp"

#include <cstdlib>
#include <new>

// The test binary's operator new, counting while an AllocCount lives on the
// allocating thread.
namespace {

thread_local bool counting = false;
thread_local std::size_t counted = 0;

void* allocate(std::size_t size) {
  if (counting) counted += size;
  // malloc may return null for size 0, so one byte is asked for and null always means failure.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace mox::testkit {

AllocCount::AllocCount() {
  counting = true;
  counted = 0;
}

AllocCount::~AllocCount() { counting = false; }

std::size_t AllocCount::bytes() const { return counted; }

}  // namespace mox::testkit
