// Find and replace across one metadata column or all path columns.
//
// The panel's state lives here; its drawing is in find_replace_view.cpp. The work (statements,
// the count, the replacement) is plain functions over a connection pool, so it runs the same in
// a task, a test or a benchmark.
#pragma once

#include "lib/database.h"
#include "lib/task.h"
#include "lib/tunnel.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quill {

// What a count or a replacement delivers: the rows it matched or changed, or why it failed.
struct RowsOutcome {
    uint64_t rows = 0;
    std::string error; // the line written to standard error; empty when the task succeeded
};

struct FindPanel {
    std::string seen_db; // database the panel last drew against
    std::string column;  // "Other" mode column; "Library" once drawn empty
    std::string find;
    std::string find_buf; // `find` as of the last frame
    std::string replace;
    std::string replace_buf; // `replace` as of the last frame
    // Replaced by a fresh tunnel whenever the result is cleared: the old receiver closes, so a
    // count started for earlier inputs can never arrive here.
    AsyncTunnel<RowsOutcome> count_tunnel{1};
    std::optional<TaskHandle> find_task; // running count
    uint64_t found = 0;
    std::string count_error;          // why the last count failed, shown in place of its result
    bool search_replace_path = false; // true: the path columns; false: `column`
    bool path_buf = false;
    bool dirty = false;          // mark replaced records dirty ("Other" mode)
    bool case_sensitive = false; // match with case (instr) instead of without (LIKE)
    bool show_found = false;
    // Rows the last replacement changed; fresh tunnel on every clear, as for count_tunnel.
    AsyncTunnel<RowsOutcome> replaced_tunnel{1};
    std::optional<TaskHandle> replace_task; // running replacement whose outcome is awaited
    std::optional<uint64_t> replaced;       // outcome of the replacement, once it arrived
    std::string replace_error;              // why it changed nothing, shown below its outcome
    // Inputs the persisted _buf fields do not cover but a count depends on, as of the last frame.
    std::string target_buf;
    bool case_buf = false;
};

// [SECTION] Work

// What one count or replacement works on; copied into the task when it starts, so later edits
// never reach it.
struct FindOptions {
    std::string find;
    std::string replace;
    std::string column; // used when search_replace_path is false
    bool search_replace_path = false;
    bool dirty = false; // ignored in "FilePath" mode
    bool case_sensitive = false;
};

FindOptions options_of(const FindPanel& panel);

// "FilePath" in "FilePath" mode, otherwise the chosen column.
const std::string& target_column(const FindOptions& o);
const std::string& target_column(const FindPanel& p);

// What the statements bind as the pattern: without case, a LIKE pattern matching the find text
// literally anywhere ("%" + escaped find + "%"); with case, the find text itself (for instr).
// Either way no typed character is a wildcard, so the count and REPLACE see the same text.
std::string match_pattern(const FindOptions& o);

// Counts wavlibmetadata rows whose target column holds ?1 (the pattern).
std::string count_statement(const FindOptions& o);

// One statement per column to rewrite, in the order they run. Parameters: ?1 find text,
// ?2 replacement, ?3 pattern. Each touches only the rows whose value REPLACE actually changes.
std::vector<std::string> replace_statements(const FindOptions& o);

// Number of matching rows. Throws DbError ("Failed to count records: ...").
uint64_t count_records(ConnectionPool& pool, const FindOptions& o, std::stop_token stop = {});

// Runs the replacement and returns the number of wavlibmetadata rows it changed. In "FilePath"
// mode that is the largest count of the three wavlibmetadata statements (on a library whose
// FilePath is Pathname + Filename, the FilePath count, since every change to either part changes
// the whole path). All statements run in one transaction: on any failure nothing is applied, the
// error goes to standard error and the result is 0. Prints each statement and its outcome.
uint64_t replace_records(ConnectionPool& pool, const FindOptions& o, std::stop_token stop = {});

// replace_records without the catch: throws DbError (SQLITE_INTERRUPT once `stop`) when nothing
// was applied, for callers that must tell a failure from a replacement that changed no row. A
// table it would write that unsafe_to_write refuses is refused with that reason before any
// statement runs.
uint64_t apply_replacement(ConnectionPool& pool, const FindOptions& o, std::stop_token stop = {});

// [SECTION] Tasks

// The count task: sends the count, or on failure writes one line to standard error and sends
// that line's text as the outcome's error. A count stopped on purpose sends nothing.
TaskHandle start_find_records(std::shared_ptr<ConnectionPool> pool, FindOptions o, Sender<RowsOutcome> count);

// The replace task: always sends the number of rows changed (0 when it failed), and on failure
// the line replace_records writes to standard error.
TaskHandle start_replace_records(std::shared_ptr<ConnectionPool> pool, FindOptions o,
                                 Sender<RowsOutcome> replaced);

// [SECTION] Panel state changes the view makes (callable without a frame)

// Forgets the count (or its failure) and the replacement outcome; counts and outcomes still on
// their way are dropped. Running tasks go on.
void clear_result(FindPanel& panel);

// Takes what the tasks delivered: a count or its failure, a replacement outcome, or the end of a
// task that delivered nothing.
void poll_tasks(FindPanel& panel);

// Clears the result when an input changed since the last frame (find text, replacement, mode,
// chosen column, case sensitivity): a count shown must belong to the inputs a replacement uses.
void check_edits(FindPanel& panel);

// "Find Records": starts the count for the current inputs.
void start_count(FindPanel& panel, const Database& db);

// "Replace Records": starts the replacement for the current inputs.
void start_replace(FindPanel& panel, const Database& db);

} // namespace quill
