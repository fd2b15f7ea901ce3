// The Compare stage: the second library's names, the target's records of the same names, and
// the pick task for the second library.
#include "duplicates/stages/compare.h"

#include "lib/log.h"
#include "lib/records.h"
#include "lib/statement.h"
#include "platform/open_database.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace quill {

namespace {

// The text of column `index` of the current row: NULL reads as empty; a value that is not text
// fails as reading the record would.
std::string_view text_of(const SQLite::Statement& row, int index, const char* what) {
    const SQLite::Column col = row.getColumn(index);
    if (col.isNull()) return {};
    if (!col.isText()) throw SQLite::Exception(std::string("the ") + what + " of a record is not text");
    const char* text = col.getText();
    return {text, static_cast<size_t>(col.getBytes())};
}

NamedPaths read_other_files(const Database& other, std::stop_token stop) {
    NamedPaths files;
    files.reserve(other.size);
    log::info("Gathering all records from database");
    fetch(
        other, "SELECT filename, filepath FROM wavlibmetadata",
        [&](const SQLite::Statement& row) {
            files.add(text_of(row, 0, "file name"), text_of(row, 1, "file path"));
        },
        std::move(stop));
    files.index();
    return files;
}

} // namespace

StageResult run_compare(const Database& database, const CompareOptions& options, const TaskContext& ctx) {
    StageResult result;
    if (!options.other) return result;
    const Database& other = *options.other;
    log::info("task spawn compare");
    ctx.say("Comparing against " + other.name);
    try {
        NamedPaths files = read_other_files(other, ctx.stop);
        // One pass over the target: a row whose name the other library holds is kept there and
        // then, its texts in one table and its list of paths there beside it. The name is read from
        // a column of its own, so reading it as text never converts the value the record is checked on.
        log::info("Gathering all records from database");
        auto rows = std::make_shared<RecordRows>();
        rows->reserve(std::min(database.size, other.size));
        result.rows_elsewhere.reserve(std::min(database.size, other.size));
        {
            auto conn = database.pool->acquire(ctx.stop);
            RawStatement q(conn->getHandle(),
                           "SELECT rowid, filename, duration, filepath, filename FROM wavlibmetadata");
            try {
                while (q.step()) {
                    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 4));
                    const std::optional<uint32_t> list = files.find(std::string_view(
                        name ? name : "", static_cast<size_t>(sqlite3_column_bytes(q.get(), 4))));
                    if (!list) continue;
                    rows->add(RecordCells::read(q.get()));
                    result.rows_elsewhere.push_back(*list);
                }
            } catch (const SQLite::Exception& e) {
                throw DbError(e);
            }
        }
        log::info("Comparing filenames between databases");
        files.drop_index();
        result.elsewhere = std::make_shared<const NamedPaths>(std::move(files));
        result.rows_reason = share_text("Also in " + other.path);
        result.rows = std::move(rows);
    } catch (const DbError& e) {
        if (!ctx.stop.stop_requested()) log::error(std::string("error on compare db: ") + e.what());
        throw;
    }
    if (result.marks() == 0)
        log::info("NO OVERLAPPING FILE RECORDS FOUND!");
    else
        log::info("Found " + std::to_string(result.marks()) + " overlapping file records.");
    return result;
}

void Compare::pick() {
    // Runs on by itself; a later pick replaces it.
    (void)start_open_task(picked.sender(), pick_error.sender());
}

void Compare::take_picked() {
    pick_error.recv_latest();
    auto got = picked.recv();
    if (got && *got) {
        options.other = std::move(*got);
        pick_error.value.clear();
    }
}

nlohmann::ordered_json Compare::encode() const {
    return {{"enabled", options.enabled}};
}

StageResult CompareOptions::run(const Database& database, const StageInputs&, const TaskContext& ctx) const {
    return run_compare(database, *this, ctx);
}

bool CompareOptions::decode(SettingsReader& reader, const nlohmann::json& record) {
    return reader.field(record, "enabled", enabled);
}

} // namespace quill
