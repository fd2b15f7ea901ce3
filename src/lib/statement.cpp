/*
 * Prepares one SQLite statement and steps it, turning a failure of either call into a DbError.
 */
#include "lib/statement.h"

#include "lib/database.h"

namespace quill {

RawStatement::RawStatement(sqlite3* db, const std::string& sql) {
    // With no tail pointer passed, text after the first statement is ignored.
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        throw DbError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

bool RawStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3* db = sqlite3_db_handle(stmt_);
    throw DbError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

} // namespace quill
