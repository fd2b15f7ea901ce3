// Memory the process holds but no longer uses.
#pragma once

namespace quill {

// Hands the pages of freed blocks back to the system. glibc keeps what a thread freed in that
// thread's arena, where work built on another thread cannot reuse it; a no-op elsewhere.
void return_freed_memory();

} // namespace quill
