// Record queries and batched deletion, run inside background tasks.
#pragma once

#include "lib/database.h"
#include "lib/file_record.h"
#include "lib/task_context.h"

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quill {

// Ids per DELETE statement: far below SQLite's bound-parameter limit, few statements per removal.
constexpr size_t delete_batch_size = 12321;

// "?, ?, ..." with `count` parameters, for an IN list bound id by id.
std::string placeholders(size_t count);

// A new pool on the handle's path, independent of its own pool. Throws DbError.
std::shared_ptr<ConnectionPool> get_pool(const Database& db);

// Runs `query` on a pool of its own (closed again on return) and hands every row to `each_row`.
// Throws DbError when the pool cannot open or the query fails (SQLITE_INTERRUPT once `stop`).
void fetch(const Database& db, const std::string& query,
           const std::function<void(const SQLite::Statement&)>& each_row, std::stop_token stop = {});

// One bare FileRecord per row of `query` (columns 0..3: rowid, filename, duration, filepath).
RecordSet fetch_filerecords(const Database& db, const std::string& query, std::stop_token stop = {});

// Every row of wavlibmetadata as a bare record.
RecordSet fetch_all_filerecords(const Database& db, std::stop_token stop = {});

// "rowid, filename, duration, filepath, " and each column cast to text under its own name.
std::string hashset_to_query_string(const std::set<std::string>& columns);

// Why the tables `tables` must not be written: one is not a plain table (a view, a virtual table) or one
// carries triggers, which would change rows nobody chose. Nothing when they may be written.
std::optional<std::string> unsafe_to_write(SQLite::Database& db, const std::vector<std::string>& tables);

// Deletes the rows of `ids` from wavlibmetadata in batches of delete_batch_size, each its own
// statement (ascending ids, so a batch touches neighbouring pages), then compacts the file once.
// Reports progress and status through `ctx` (a gone receiver is ignored). A failed batch is
// reported and skipped; the first failure is returned. Stops early, before the compaction, when
// `ctx` is stopped.
std::optional<std::string> delete_file_records(const Database& db, const std::vector<RowId>& ids,
                                               const TaskContext& ctx);

// Deletes the rows of `ids` from wavlibmetadata on `db` in batches of delete_batch_size (ascending
// ids), reporting as delete_file_records does, inside whatever transaction `db` has open; no
// compaction. Returns how many rows the statements deleted. Throws SQLite::Exception at the first
// failure (SQLITE_INTERRUPT once `ctx` is stopped).
uint64_t delete_rows(SQLite::Database& db, const std::vector<RowId>& ids, const TaskContext& ctx);

// The same for the ids of a set of records.
std::optional<std::string> delete_file_records(const Database& db, const RecordSet& records,
                                               const TaskContext& ctx);

// Deletes every row of wavlibmetadata whose id is not in `keep`, as delete_file_records does.
// Rows are matched by id alone, whatever metadata the marking stage read. Returns the first
// failure: when the ids of the table cannot be read, one line goes to standard error and nothing
// is deleted.
std::optional<std::string> keep_file_records(const Database& db, std::vector<RowId> keep,
                                             const TaskContext& ctx);

} // namespace quill
