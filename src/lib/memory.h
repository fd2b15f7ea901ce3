// Memory the process holds but no longer uses.
#pragma once

namespace quill {

// Hands the pages of freed blocks back to the system. glibc keeps what a thread freed in that
// thread's arena, where work built on another thread cannot reuse it; a no-op elsewhere.
void return_freed_memory();

// From now on, memory freed at the top of any thread's heap goes back to the system as it is freed,
// not at the next return_freed_memory. glibc otherwise raises that threshold with each large block
// freed, so what a run frees after its last trim stays resident in the heaps of the threads it
// used, search after search. Blocks under a megabyte come from the heaps, as they would once glibc
// had raised its own threshold for mapping them. For the window; a no-op elsewhere.
void trim_heap_tops_on_free();

} // namespace quill
