#include "lib/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quill {

void return_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace quill
