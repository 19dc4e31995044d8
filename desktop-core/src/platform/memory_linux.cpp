/*
 * Tunes glibc's allocator through mallopt and malloc_trim; with any other C library both functions
 * do nothing.
 */
#include "platform/memory.hpp"

#include <malloc.h>

#include <climits>

namespace kv::platform {

void map_large_blocks(size_t bytes) {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes > INT_MAX ? INT_MAX : bytes));
#else
  (void)bytes;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace kv::platform
