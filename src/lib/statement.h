// A statement stepped through SQLite's C interface, for scans that read a million rows: one call
// per cell, no wrapper object per value.
#pragma once

#include <sqlite3.h>

#include <string>

namespace quill {

class RawStatement {
public:
    // Throws DbError with SQLite's message and extended code when `sql` does not prepare.
    RawStatement(sqlite3* db, const std::string& sql);
    ~RawStatement() { sqlite3_finalize(stmt_); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }

    // Steps to the next row; false after the last. Throws DbError (SQLITE_INTERRUPT once stopped).
    bool step();

private:
    sqlite3_stmt* stmt_ = nullptr;
};

} // namespace quill
