// Reading a library file in large pieces while SQLite walks it in order.
#pragma once

namespace quill {

// The name of an SQLite VFS that is the default one but for reads of a main database file: a read
// that follows on from the previous one fetches the next 256 KiB at once and serves the pages after
// it from there. A scan of a million rows otherwise makes a system call per 4 KiB page, about half
// of what reading the file costs. Anything that may change what the file holds (a write, a lock,
// a truncation, a file control, the WAL index's locks) drops what was read ahead.
const char* read_ahead_vfs();

} // namespace quill
