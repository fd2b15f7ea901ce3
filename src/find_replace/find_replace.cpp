// Find and replace: statements, the count, the replacement, and the panel's state changes.
//
// [SECTION] Column names
// [SECTION] Statements
// [SECTION] Count and replacement
// [SECTION] Tasks
// [SECTION] Panel state
#include "find_replace/find_replace.h"

#include "lib/log.h"
#include "lib/records.h"
#include "lib/text.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quill {

// [SECTION] Column names

namespace {

// A quoted "rowid" (or "oid", "_rowid_") names the row id when the table has no column of that
// name, so a hand-edited setting could make a replacement renumber rows. Library tables have no
// such column; refuse the names outright.
void refuse_rowid_alias(const std::string& column) {
    const std::string lower = ascii_lower(column);
    if (lower == "rowid" || lower == "oid" || lower == "_rowid_") throw DbError("no such column: " + column);
}

} // namespace

// [SECTION] Statements

FindOptions options_of(const FindPanel& panel) {
    return FindOptions{panel.find,  panel.replace,       panel.column, panel.search_replace_path,
                       panel.dirty, panel.case_sensitive};
}

namespace {
const std::string file_path_column = "FilePath";
const std::string metadata_table = "wavlibmetadata";
const std::string paths_table = "wavlibrdb_Pathname"; // the side table, rewritten in "FilePath" mode

// Every table replace_statements writes.
std::vector<std::string> written_tables(const FindOptions& o) {
    if (!o.search_replace_path) return {metadata_table};
    return {metadata_table, paths_table};
}
} // namespace

const std::string& target_column(const FindOptions& o) {
    return o.search_replace_path ? file_path_column : o.column;
}

const std::string& target_column(const FindPanel& p) {
    return p.search_replace_path ? file_path_column : p.column;
}

std::string match_pattern(const FindOptions& o) {
    return o.case_sensitive ? o.find : "%" + like_literal(o.find) + "%";
}

namespace {

// The condition that `column` holds ?`param` (the pattern) as literal text.
std::string match_condition(const std::string& column, const FindOptions& o, int param) {
    const std::string p = "?" + std::to_string(param);
    if (o.case_sensitive) return "instr(" + column + ", " + p + ") > 0";
    return column + " LIKE " + p + " ESCAPE '" + like_escape + "'";
}

// Rewrites `column` of `table` where it matches ?3 and REPLACE really changes it. A NULL never
// matches, and REPLACE of a text is never NULL, so IS NOT compares two values here.
std::string update_statement(const std::string& table, const std::string& column, const FindOptions& o,
                             bool mark_dirty) {
    const std::string col = quote_identifier(column);
    const std::string replaced = "REPLACE(" + col + ", ?1, ?2)";
    std::string sql = "UPDATE " + table + " SET " + col + " = " + replaced;
    if (mark_dirty) sql += ", \"_Dirty\" = 1";
    sql += " WHERE " + match_condition(col, o, 3) + " AND " + replaced + " IS NOT " + col;
    return sql;
}

} // namespace

std::string count_statement(const FindOptions& o) {
    return "SELECT COUNT(rowid) FROM " + metadata_table + " WHERE " +
           match_condition(quote_identifier(target_column(o)), o, 1);
}

std::vector<std::string> replace_statements(const FindOptions& o) {
    if (!o.search_replace_path) return {update_statement(metadata_table, o.column, o, o.dirty)};
    return {
        update_statement(metadata_table, "FilePath", o, false),
        update_statement(metadata_table, "Filename", o, false),
        update_statement(metadata_table, "Pathname", o, false),
        update_statement(paths_table, "Pathname", o, false),
    };
}

// [SECTION] Count and replacement

uint64_t count_records(ConnectionPool& pool, const FindOptions& o, std::stop_token stop) {
    try {
        refuse_rowid_alias(target_column(o));
        auto db = pool.acquire(stop);
        SQLite::Statement q(*db, count_statement(o));
        q.bind(1, match_pattern(o));
        if (!q.executeStep()) throw DbError("no row");
        return static_cast<uint64_t>(q.getColumn(0).getInt64());
    } catch (const std::exception& e) {
        throw DbError(std::string("Failed to count records: ") + e.what());
    }
}

uint64_t apply_replacement(ConnectionPool& pool, const FindOptions& o, std::stop_token stop) {
    const std::vector<std::string> statements = replace_statements(o);
    const std::string pattern = match_pattern(o);
    // Statements on wavlibmetadata come first; the last "FilePath" statement is on the side table.
    const size_t metadata_statements = o.search_replace_path ? 3 : 1;
    try {
        refuse_rowid_alias(target_column(o));
        auto db = pool.acquire(stop);
        // IMMEDIATE takes the write lock up front (waiting out the busy timeout), so the
        // statements never fail half-way for a lock another connection holds.
        SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
        // Read under the write lock, so no other connection can add a trigger before the writes.
        if (auto reason = unsafe_to_write(*db, written_tables(o))) throw DbError(*reason);
        uint64_t changed = 0;
        for (size_t i = 0; i < statements.size(); ++i) {
            log::info(statements[i]);
            SQLite::Statement q(*db, statements[i]);
            q.bind(1, o.find);
            q.bind(2, o.replace);
            q.bind(3, pattern);
            const auto rows = static_cast<uint64_t>(q.exec());
            log::info(std::to_string(rows) + " rows changed");
            if (i < metadata_statements) changed = std::max(changed, rows);
        }
        tx.commit();
        return changed;
    } catch (const SQLite::Exception& e) {
        // The transaction (or the lease, if it never began) has rolled back: nothing was applied.
        throw DbError(e);
    }
}

namespace {

// The replacement's count, or the line its failure wrote to standard error.
RowsOutcome replace_outcome(ConnectionPool& pool, const FindOptions& o, std::stop_token stop) {
    log::info("inside replace async");
    RowsOutcome outcome;
    try {
        outcome.rows = apply_replacement(pool, o, std::move(stop));
    } catch (const std::exception& e) {
        outcome.error = std::string("Failed to replace records, nothing was changed: ") + e.what();
        log::error(outcome.error);
    }
    return outcome;
}

} // namespace

uint64_t replace_records(ConnectionPool& pool, const FindOptions& o, std::stop_token stop) {
    return replace_outcome(pool, o, std::move(stop)).rows;
}

// [SECTION] Tasks

TaskHandle start_find_records(std::shared_ptr<ConnectionPool> pool, FindOptions o,
                              Sender<RowsOutcome> count) {
    return spawn([pool = std::move(pool), o = std::move(o), count = std::move(count)](std::stop_token stop) {
        log::info("Inside Find Async");
        RowsOutcome outcome;
        try {
            outcome.rows = count_records(*pool, o, stop);
        } catch (const std::exception& e) {
            // A count stopped on purpose is not a failure worth a line.
            if (stop.stop_requested()) return;
            outcome.error = e.what();
            log::error(outcome.error);
        }
        // Each tunnel carries one count (the panel makes a fresh one per count), so this never
        // waits; it fails only when the panel has moved on, and the count is then stale.
        count.try_send(std::move(outcome));
    });
}

TaskHandle start_replace_records(std::shared_ptr<ConnectionPool> pool, FindOptions o,
                                 Sender<RowsOutcome> replaced) {
    return spawn([pool = std::move(pool), o = std::move(o), replaced = std::move(replaced)](
                     std::stop_token stop) { replaced.try_send(replace_outcome(*pool, o, stop)); });
}

// [SECTION] Panel state

namespace {

// Stops a count whose number would never be shown and closes its tunnel.
void drop_count(FindPanel& p) {
    if (p.find_task) p.find_task->abort();
    p.find_task.reset();
    p.count_tunnel = AsyncTunnel<RowsOutcome>(1);
}

// Forgets a replacement's outcome. The replacement itself goes on: it was confirmed, and it
// commits or rolls back as a whole.
void drop_replacement(FindPanel& p) {
    p.replace_task.reset();
    p.replaced.reset();
    p.replace_error.clear();
    p.replaced_tunnel = AsyncTunnel<RowsOutcome>(1);
}

} // namespace

void clear_result(FindPanel& p) {
    p.show_found = false;
    p.found = 0;
    p.count_error.clear();
    drop_count(p);
    drop_replacement(p);
}

void poll_tasks(FindPanel& p) {
    // finished() is read before the tunnel: a task sends before it finishes, so a task seen
    // finished with an empty tunnel really ended without a value.
    const bool count_ended = p.find_task && p.find_task->finished();
    if (auto outcome = p.count_tunnel.recv()) {
        p.found = outcome->rows;
        p.count_error = std::move(outcome->error);
        p.find_task.reset();
    } else if (count_ended) {
        // The count ended without a word: back to idle rather than showing a count of 0 that
        // was never made.
        p.find_task.reset();
        p.show_found = false;
        p.found = 0;
    }
    const bool replace_ended = p.replace_task && p.replace_task->finished();
    if (auto outcome = p.replaced_tunnel.recv()) {
        p.replaced = outcome->rows;
        p.replace_error = std::move(outcome->error);
        p.replace_task.reset();
    } else if (replace_ended) {
        p.replace_task.reset();
    }
}

void check_edits(FindPanel& p) {
    const std::string& target = target_column(p);
    if (p.find == p.find_buf && p.replace == p.replace_buf && p.search_replace_path == p.path_buf &&
        target == p.target_buf && p.case_sensitive == p.case_buf)
        return;
    clear_result(p);
    p.find_buf = p.find;
    p.replace_buf = p.replace;
    p.path_buf = p.search_replace_path;
    p.target_buf = target;
    p.case_buf = p.case_sensitive;
}

void start_count(FindPanel& p, const Database& db) {
    p.show_found = true;
    p.count_error.clear();
    drop_count(p);
    drop_replacement(p);
    p.find_task = start_find_records(db.pool, options_of(p), p.count_tunnel.sender());
}

void start_replace(FindPanel& p, const Database& db) {
    p.show_found = false;
    drop_count(p);
    drop_replacement(p);
    p.replace_task = start_replace_records(db.pool, options_of(p), p.replaced_tunnel.sender());
}

} // namespace quill
