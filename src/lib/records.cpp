#include "lib/records.h"

#include "lib/log.h"
#include "lib/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>

namespace quill {

std::string placeholders(size_t count) {
    std::string out;
    out.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

namespace {

// While it lives, `db` answers the SQL function wanted_row(rowid): whether the id is one of
// `ids`. A scan asks in ascending order, so each call steps on from where the last one stopped.
class WantedRows {
public:
    WantedRows(SQLite::Database& db, std::span<const RowId> ids) : db_(db.getHandle()), ids_(ids) {
        const int rc = sqlite3_create_function_v2(db_, name, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, this, &call,
                                                  nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
    }
    ~WantedRows() {
        sqlite3_create_function_v2(db_, name, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
    }
    WantedRows(const WantedRows&) = delete;
    WantedRows& operator=(const WantedRows&) = delete;

    static constexpr const char* name = "wanted_row";

private:
    static void call(sqlite3_context* context, int, sqlite3_value** args) {
        auto* self = static_cast<WantedRows*>(sqlite3_user_data(context));
        const RowId id = sqlite3_value_int64(args[0]);
        const std::span<const RowId> ids = self->ids_;
        size_t at = self->next_;
        if (at > 0 && ids[at - 1] >= id) // asked out of order: look it up afresh
            at = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
        while (at < ids.size() && ids[at] < id) ++at;
        self->next_ = at;
        sqlite3_result_int(context, at < ids.size() && ids[at] == id ? 1 : 0);
    }

    sqlite3* db_;
    std::span<const RowId> ids_;
    size_t next_ = 0;
};

// A range holding at most this many rows per wanted id is read in one pass: stepping over an
// unwanted row costs a small fraction of walking the tree down to a wanted one.
constexpr uint64_t rows_per_wanted_id = 16;
// Fewer ids than this are read by row id: the walks cost less than preparing a pass.
constexpr size_t ids_per_pass = 1024;

// How a read by row id drives each kind of statement: the wrapper, or the raw one for long scans.
template <class Statement> struct Steps;

template <> struct Steps<SQLite::Statement> {
    static SQLite::Database& on(SQLite::Database& db) { return db; }
    static void bind(SQLite::Statement& q, int at, RowId id) { q.bind(at, static_cast<int64_t>(id)); }
    static bool step(SQLite::Statement& q) { return q.executeStep(); }
    static void reset(SQLite::Statement& q) { q.reset(); }
    static const SQLite::Statement& row(const SQLite::Statement& q) { return q; }
};

template <> struct Steps<RawStatement> {
    static sqlite3* on(SQLite::Database& db) { return db.getHandle(); }
    static void bind(RawStatement& q, int at, RowId id) { sqlite3_bind_int64(q.get(), at, id); }
    static bool step(RawStatement& q) { return q.step(); }
    static void reset(RawStatement& q) { sqlite3_reset(q.get()); }
    static sqlite3_stmt* row(const RawStatement& q) { return q.get(); }
};

template <class Statement, class EachRow>
void read_rows_by_id(SQLite::Database& db, const std::string& columns, const std::vector<RowId>& ids,
                     const EachRow& each_row, const std::function<void(const std::string&)>& log_sql) {
    using S = Steps<Statement>;
    // A pass reads the range from the first id to the last: out of order, it would miss rows.
    if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) != ids.end())
        throw std::invalid_argument("row ids to read are not ascending and distinct");
    const std::string select = "SELECT " + columns + " FROM wavlibmetadata WHERE rowid ";
    std::optional<Statement> by_id;
    bool range_logged = false;
    for_each_id_batch(ids, [&](std::span<const RowId> batch) {
        // Unsigned, as ids may span the whole 64-bit range.
        const uint64_t span = static_cast<uint64_t>(batch.back()) - static_cast<uint64_t>(batch.front());
        if (batch.size() >= ids_per_pass && span / rows_per_wanted_id < batch.size()) {
            const WantedRows wanted(db, batch);
            // Prepared after the function and finalized before it goes, whatever happens.
            const std::string sql = select + "BETWEEN ?1 AND ?2 AND " + WantedRows::name + "(rowid)";
            if (!range_logged && log_sql) log_sql(sql);
            range_logged = true;
            Statement q(S::on(db), sql);
            S::bind(q, 1, batch.front());
            S::bind(q, 2, batch.back());
            while (S::step(q)) each_row(S::row(q));
            return;
        }
        if (!by_id) {
            if (log_sql) log_sql(select + "= ?1");
            by_id.emplace(S::on(db), select + "= ?1");
        }
        for (RowId id : batch) {
            S::bind(*by_id, 1, id);
            if (S::step(*by_id)) each_row(S::row(*by_id));
            S::reset(*by_id);
        }
    });
}

} // namespace

void for_each_row_by_id(SQLite::Database& db, const std::string& columns, const std::vector<RowId>& ids,
                        const std::function<void(const SQLite::Statement&)>& each_row,
                        const std::function<void(const std::string&)>& log_sql) {
    read_rows_by_id<SQLite::Statement>(db, columns, ids, each_row, log_sql);
}

void for_each_raw_row_by_id(SQLite::Database& db, const std::string& columns, const std::vector<RowId>& ids,
                            const std::function<void(sqlite3_stmt*)>& each_row,
                            const std::function<void(const std::string&)>& log_sql) {
    read_rows_by_id<RawStatement>(db, columns, ids, each_row, log_sql);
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

// Deletes the rows of `batch` in one statement; returns the rows it deleted.
int delete_batch(SQLite::Database& db, std::span<const RowId> batch) {
    SQLite::Statement del = id_list_statement(db, "DELETE FROM wavlibmetadata WHERE rowid IN (", batch);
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
    uint64_t processed = 0;
    for_each_id_batch(ids, [&](std::span<const RowId> batch) {
        throw_if_stopped(ctx);
        deleted += static_cast<uint64_t>(delete_batch(db, batch));
        processed += batch.size();
        report_processed(ctx, processed, ids.size());
    });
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

} // namespace quill
