#include "lib/memory.h"

#include <cstdlib> // defines __GLIBC__ when the C library is glibc, which the #if below tests

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quill {

void return_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void trim_heap_tops_on_free() {
#if defined(__GLIBC__)
    // glibc's own starting value; setting it stops the threshold from rising.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    // Setting it also freezes at 128 KiB the size from which glibc maps a block on its own, which
    // its own adjustment would raise: every larger block would be mapped, faulted in and unmapped
    // afresh, and each unmap holds up every other thread's page faults.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

} // namespace quill
