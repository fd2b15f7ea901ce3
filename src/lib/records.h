// Record queries and batched deletion, run inside background tasks.
#pragma once

#include "lib/database.h"
#include "lib/file_record.h"
#include "lib/task_context.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace quill {

// Ids per `rowid IN (...)` statement: far below SQLite's bound-parameter limit, few statements per
// removal.
constexpr size_t id_batch_size = 12321;

// "?, ?, ..." with `count` parameters, for an IN list bound id by id.
std::string placeholders(size_t count);

// Hands `f` the ids in order, at most id_batch_size at a time.
template <class Id, class F> void for_each_id_batch(const std::vector<Id>& ids, F&& f) {
    const std::span<const Id> all(ids);
    for (size_t start = 0; start < all.size(); start += id_batch_size)
        f(all.subspan(start, std::min(id_batch_size, all.size() - start)));
}

// `sql_head` + "?, ?, ...)" prepared on `db` with the ids of `batch` bound in order; `sql_head`
// ends in "rowid IN (".
template <class Id>
SQLite::Statement id_list_statement(SQLite::Database& db, const std::string& sql_head,
                                    std::span<const Id> batch) {
    SQLite::Statement q(db, sql_head + placeholders(batch.size()) + ")");
    for (size_t i = 0; i < batch.size(); ++i) q.bind(static_cast<int>(i + 1), static_cast<int64_t>(batch[i]));
    return q;
}

// Hands `each_row` the rows of wavlibmetadata whose ids are in `ids` (ascending, no repeats), in
// row id order, each with the columns `columns` (an SQL list). Many ids dense in their range are
// read in one ordered pass filtered by the ids; few or sparse ones by row id, a step each.
// `log_sql`, when set, gets each kind of statement once before it first runs. Throws
// SQLite::Exception, and std::invalid_argument before reading anything when `ids` are not
// ascending and distinct.
void for_each_row_by_id(SQLite::Database& db, const std::string& columns, const std::vector<RowId>& ids,
                        const std::function<void(const SQLite::Statement&)>& each_row,
                        const std::function<void(const std::string&)>& log_sql = {});
// The same for scans of many rows: `each_row` reads the raw statement, one call per cell. Throws as
// that one does, and DbError where its statements fail.
void for_each_raw_row_by_id(SQLite::Database& db, const std::string& columns, const std::vector<RowId>& ids,
                            const std::function<void(sqlite3_stmt*)>& each_row,
                            const std::function<void(const std::string&)>& log_sql = {});

// A new pool on the handle's path, independent of its own pool. Throws DbError.
std::shared_ptr<ConnectionPool> get_pool(const Database& db);

// Runs `query` on a pool of its own (closed again on return) and hands every row to `each_row`.
// Throws DbError when the pool cannot open or the query fails (SQLITE_INTERRUPT once `stop`).
void fetch(const Database& db, const std::string& query,
           const std::function<void(const SQLite::Statement&)>& each_row, std::stop_token stop = {});

// One bare FileRecord per row of `query` (columns 0..3: rowid, filename, duration, filepath).
RecordSet fetch_filerecords(const Database& db, const std::string& query, std::stop_token stop = {});

// "rowid, filename, duration, filepath, " and each column cast to text under its own name.
std::string hashset_to_query_string(const std::set<std::string>& columns);

// Why the tables `tables` must not be written: one is not a plain table (a view, a virtual table) or one
// carries triggers, which would change rows nobody chose. Nothing when they may be written.
std::optional<std::string> unsafe_to_write(SQLite::Database& db, const std::vector<std::string>& tables);

// Deletes the rows of `ids` (ascending, so a batch touches neighbouring pages) from wavlibmetadata
// on `db` in batches of id_batch_size, inside whatever transaction `db` has open, reporting
// progress and status through `ctx` after each batch. Returns how many rows the statements
// deleted. Throws SQLite::Exception at the first failure, DbError (SQLITE_INTERRUPT) once `ctx` is
// stopped.
uint64_t delete_rows(SQLite::Database& db, const std::vector<RowId>& ids, const TaskContext& ctx);

} // namespace quill
