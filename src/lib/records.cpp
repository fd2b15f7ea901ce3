#include "lib/records.h"

#include "lib/log.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

namespace quill {

namespace {

std::string delete_statement(size_t count) {
    return "DELETE FROM wavlibmetadata WHERE rowid IN (" + placeholders(count) + ")";
}

} // namespace

std::string placeholders(size_t count) {
    std::string out;
    out.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

std::shared_ptr<ConnectionPool> get_pool(const Database& db) {
    return ConnectionPool::open(db.path);
}

void fetch(const Database& db, const std::string& query,
           const std::function<void(const SQLite::Statement&)>& each_row, std::stop_token stop) {
    auto pool = get_pool(db);
    try {
        auto conn = pool->acquire(std::move(stop));
        SQLite::Statement q(*conn, query);
        while (q.executeStep()) each_row(q);
    } catch (const SQLite::Exception& e) {
        throw DbError(e);
    }
}

RecordSet fetch_filerecords(const Database& db, const std::string& query, std::stop_token stop) {
    RecordSet records;
    fetch(
        db, query, [&](const SQLite::Statement& row) { records.insert(FileRecord::from_row(row)); },
        std::move(stop));
    return records;
}

RecordSet fetch_all_filerecords(const Database& db, std::stop_token stop) {
    log::info("Gathering all records from database");
    return fetch_filerecords(db, "SELECT rowid, filename, duration, filepath FROM wavlibmetadata",
                             std::move(stop));
}

std::string hashset_to_query_string(const std::set<std::string>& columns) {
    std::string out = "rowid, filename, duration, filepath";
    for (const auto& name : columns) {
        std::string quoted = quote_identifier(name);
        out += ", CAST(" + quoted + " AS TEXT) AS " + quoted;
    }
    log::info(out);
    return out;
}

namespace {

// Deletes ids[start, start + count) in one statement; returns the rows it deleted.
int delete_batch(SQLite::Database& db, const std::vector<RowId>& ids, size_t start, size_t count) {
    SQLite::Statement del(db, delete_statement(count));
    for (size_t i = 0; i < count; ++i) del.bind(static_cast<int>(i + 1), ids[start + i]);
    const int deleted = del.exec();
    log::info("Deleted " + std::to_string(deleted) + " records");
    return deleted;
}

void report_processed(const TaskContext& ctx, uint64_t processed, uint64_t total) {
    ctx.report(Progress{processed, total});
    ctx.say("Processed " + std::to_string(processed) + " / " + std::to_string(total));
}

} // namespace

uint64_t delete_rows(SQLite::Database& db, const std::vector<RowId>& ids, const TaskContext& ctx) {
    uint64_t deleted = 0;
    for (size_t start = 0; start < ids.size(); start += delete_batch_size) {
        if (ctx.stop.stop_requested()) throw SQLite::Exception("interrupted", SQLITE_INTERRUPT);
        const size_t count = std::min(delete_batch_size, ids.size() - start);
        deleted += static_cast<uint64_t>(delete_batch(db, ids, start, count));
        report_processed(ctx, start + count, ids.size());
    }
    return deleted;
}

std::optional<std::string> unsafe_to_write(SQLite::Database& db, const std::vector<std::string>& tables) {
    for (const std::string& table : tables) {
        // NOCASE folds ASCII letters only, as SQLite does when it looks up a name.
        SQLite::Statement kind(db, "SELECT type, sql LIKE 'CREATE VIRTUAL TABLE%' FROM main.sqlite_master "
                                   "WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view')");
        kind.bind(1, table);
        if (kind.executeStep()) {
            const bool view = kind.getColumn(0).getString() == "view";
            if (view || kind.getColumn(1).getInt() != 0)
                return table + (view ? " is a view" : " is a virtual table") +
                       ", not a plain table: it cannot be changed safely";
        }
        // A trigger of this connection's temp schema fires on a main table too.
        SQLite::Statement triggers(db,
                                   "SELECT name FROM (SELECT 0 AS s, rowid AS r, * FROM main.sqlite_master "
                                   "UNION ALL SELECT 1, rowid, * FROM temp.sqlite_master) "
                                   "WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE ORDER BY s, r");
        triggers.bind(1, table);
        std::string names;
        while (triggers.executeStep())
            names += (names.empty() ? "" : ", ") + triggers.getColumn(0).getString();
        if (!names.empty())
            return table + " carries triggers that would change other records (" + names +
                   "): remove them before changing this library";
    }
    return std::nullopt;
}

std::optional<std::string> delete_file_records(const Database& db, const std::vector<RowId>& unordered_ids,
                                               const TaskContext& ctx) {
    if (unordered_ids.empty()) return std::nullopt;
    std::vector<RowId> ids = unordered_ids;
    std::sort(ids.begin(), ids.end());
    const uint64_t total = ids.size();
    uint64_t processed = 0;
    const std::stop_token& stop = ctx.stop;
    std::optional<std::string> failure;
    for (size_t start = 0; start < ids.size(); start += delete_batch_size) {
        if (stop.stop_requested()) return std::nullopt;
        const size_t count = std::min(delete_batch_size, ids.size() - start);
        try {
            auto conn = db.pool->acquire(stop);
            delete_batch(*conn, ids, start, count);
        } catch (const std::exception& e) {
            if (stop.stop_requested()) return std::nullopt; // interrupted by the stop, not a failure
            log::error(std::string("Failed to delete records: ") + e.what());
            if (!failure) failure = e.what();
        }
        processed = std::min<uint64_t>(processed + count, total);
        report_processed(ctx, processed, total);
    }
    if (stop.stop_requested()) return std::nullopt;
    ctx.say("Cleaning Up Database");
    try {
        auto conn = db.pool->acquire(stop);
        conn->exec("VACUUM");
    } catch (const std::exception&) {
        // A file that cannot be compacted is still correct; the caller learns nothing more from it.
    }
    log::info("VACUUM done inside delete function");
    return failure;
}

std::optional<std::string> delete_file_records(const Database& db, const RecordSet& records,
                                               const TaskContext& ctx) {
    std::vector<RowId> ids;
    ids.reserve(records.size());
    for (const auto& r : records) ids.push_back(r.id);
    return delete_file_records(db, ids, ctx);
}

std::optional<std::string> keep_file_records(const Database& db, std::vector<RowId> keep,
                                             const TaskContext& ctx) {
    std::sort(keep.begin(), keep.end());
    std::vector<RowId> doomed;
    try {
        fetch(
            db, "SELECT rowid FROM wavlibmetadata",
            [&](const SQLite::Statement& row) {
                const RowId id = row.getColumn(0).getInt64();
                if (!std::binary_search(keep.begin(), keep.end(), id)) doomed.push_back(id);
            },
            ctx.stop);
    } catch (const std::exception& e) {
        if (ctx.stop.stop_requested()) return std::nullopt; // stopped, not failed
        log::error(std::string("Failed to read the records to keep: ") + e.what());
        return std::string(e.what());
    }
    if (ctx.stop.stop_requested()) return std::nullopt;
    return delete_file_records(db, doomed, ctx);
}

} // namespace quill
