// The heap's free memory, given back to the system after a burst of work has ended.
#pragma once

#include <cstddef>

namespace kv::platform {

// Makes every heap block of at least `bytes` a mapping of its own, returned to the system
// as soon as it is freed (glibc: M_MMAP_THRESHOLD; a fixed value also keeps glibc from
// raising the threshold after each large free, which would leave large request bodies in
// the heaps of the threads that read them). Process-wide; the last call counts.
void map_large_blocks(size_t bytes);

// Returns the free pages of every heap of the process to the system (glibc: malloc_trim),
// so that memory a burst of connections or large buffers left behind no longer counts as
// resident. Costs a walk over the free lists; call it once a burst is over, not per request.
void release_free_memory();

}  // namespace kv::platform
