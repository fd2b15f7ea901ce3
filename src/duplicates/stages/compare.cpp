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
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace quill {

namespace {

// The text of column `index` of the current row: NULL reads as empty; a value that is not text
// fails as reading the record would.
std::string_view text_of(sqlite3_stmt* row, int index, const char* what) {
    switch (sqlite3_column_type(row, index)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_TEXT:
        return {reinterpret_cast<const char*>(sqlite3_column_text(row, index)),
                static_cast<size_t>(sqlite3_column_bytes(row, index))};
    default:
        throw SQLite::Exception(std::string("the ") + what + " of a record is not text");
    }
}

// The name a target row is looked up by, read from a column of its own so reading it as text
// never converts the value the record is checked on.
std::string_view name_of(sqlite3_stmt* q) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q, 4));
    return {name ? name : "", static_cast<size_t>(sqlite3_column_bytes(q, 4))};
}

// Target rows read ahead of their lookups: their cells copied out of the statement, so the index
// reads a whole batch's slots, places and names from memory together instead of one miss after
// another for each row.
class TargetBatch {
public:
    static constexpr size_t rows = 32;

    // Copies the current row of `q`: columns 0..3 as the record reads them, the name to look up
    // from column 4.
    void add(sqlite3_stmt* q, const NamedPaths& files) {
        Staged s;
        s.raw = RecordCells::raw(q);
        for (int c = 0; c < 3; ++c) s.starts[c] = copy(s.raw.texts[c]);
        const std::string_view wanted = name_of(q);
        s.name_start = copy(wanted);
        s.name_size = wanted.size();
        s.hash = NamedPaths::hash(wanted);
        files.prefetch_slot(s.hash);
        staged_.push_back(s);
    }
    bool full() const { return staged_.size() == rows; }

    // Hands `f` the checked cells and the list of every staged row whose name `files` holds, in
    // row order, and empties the batch.
    template <typename F> void resolve(const NamedPaths& files, F&& f) {
        for (const Staged& s : staged_) files.prefetch_row(s.hash);
        for (const Staged& s : staged_) files.prefetch_name(s.hash);
        for (Staged& s : staged_) {
            const std::optional<uint32_t> list =
                files.find(std::string_view(text_.data() + s.name_start, s.name_size), s.hash);
            if (!list) continue;
            for (int c = 0; c < 3; ++c) s.raw.texts[c] = {text_.data() + s.starts[c], s.raw.texts[c].size()};
            f(RecordCells::check(s.raw), *list);
        }
        staged_.clear();
        text_.clear();
    }

private:
    struct Staged {
        RecordCells::Raw raw; // its texts' sizes; their bytes are in text_ from starts
        std::array<size_t, 3> starts{};
        size_t name_start = 0, name_size = 0;
        uint64_t hash = 0;
    };

    size_t copy(std::string_view text) {
        const size_t at = text_.size();
        text_.append(text);
        return at;
    }

    std::vector<Staged> staged_;
    std::string text_;
};

NamedPaths read_other_files(const Database& other, std::stop_token stop) {
    NamedPaths files;
    files.reserve(other.expected_rows);
    log::info("Gathering all records from database");
    {
        // A pool of its own, closed again once read.
        auto pool = get_pool(other);
        try {
            auto conn = pool->acquire(std::move(stop));
            RawStatement q(conn->getHandle(), "SELECT filename, filepath FROM wavlibmetadata");
            while (q.step()) files.add(text_of(q.get(), 0, "file name"), text_of(q.get(), 1, "file path"));
        } catch (const SQLite::Exception& e) {
            throw DbError(e);
        }
    }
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
        // then, its texts in one table and its list of paths there beside it. Against a small
        // library each row is looked up at once; against a large one in batches.
        log::info("Gathering all records from database");
        auto rows = std::make_shared<RecordRows>();
        rows->reserve(std::min(database.expected_rows, other.expected_rows));
        result.rows_elsewhere.reserve(std::min(database.expected_rows, other.expected_rows));
        {
            auto conn = database.pool->acquire(ctx.stop);
            RawStatement q(conn->getHandle(),
                           "SELECT rowid, filename, duration, filepath, filename FROM wavlibmetadata");
            TargetBatch batch;
            const auto take = [&](const RecordCells& cells, uint32_t list) {
                rows->add(cells);
                result.rows_elsewhere.push_back(list);
            };
            try {
                const bool at_once = files.index_fits_cache();
                uint64_t table_rows = 0;
                while (q.step()) {
                    ++table_rows;
                    if (at_once) {
                        if (const auto list = files.find(name_of(q.get())))
                            take(RecordCells::read(q.get()), *list);
                        continue;
                    }
                    batch.add(q.get(), files);
                    if (batch.full()) batch.resolve(files, take);
                }
                batch.resolve(files, take);
                result.table_rows = table_rows;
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
