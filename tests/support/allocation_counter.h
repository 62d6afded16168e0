#pragma once
// Counts operator new calls made on the calling thread between start() and stop(). Include in
// exactly one source file of a test program: it replaces the global operator new and delete.

#include <cstdlib>
#include <new>

namespace allocation_counter {
inline thread_local bool counting = false;
inline thread_local long count = 0;

inline void start() {
  count = 0;
  counting = true;
}
inline long stop() {
  counting = false;
  return count;
}
}  // namespace allocation_counter

// The replacement pair below is matched (malloc/free); GCC cannot tell once it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (allocation_counter::counting) ++allocation_counter::count;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop
