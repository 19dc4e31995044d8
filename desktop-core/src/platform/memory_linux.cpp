#include "platform/memory.hpp"

#include <malloc.h>

namespace kv::platform {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace kv::platform
