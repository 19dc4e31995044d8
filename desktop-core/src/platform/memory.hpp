// The heap's free memory, given back to the system after a burst of work has ended.
#pragma once

namespace kv::platform {

// Returns the free pages of every heap of the process to the system (glibc: malloc_trim),
// so that memory a burst of connections or large buffers left behind no longer counts as
// resident. Costs a walk over the free lists; call it once a burst is over, not per request.
void release_free_memory();

}  // namespace kv::platform
