// The Compare stage: the second library's names, the target's records of the same names, and
// the pick task for the second library.
#include "duplicates/compare.h"

#include "app/open_database.h"
#include "lib/log.h"

#include <SQLiteCpp/Statement.h>

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quill {

namespace {

// Lets the name index be searched with a view of a row's text, without copying it.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The second library's file paths by exact file name.
using OtherFiles =
    std::unordered_map<std::string, std::shared_ptr<std::vector<std::string>>, NameHash, std::equal_to<>>;

// The text of column `index` of the current row: NULL reads as empty; a value that is not text
// fails as reading the record would.
std::string_view text_of(const SQLite::Statement& row, int index, const char* what) {
    const SQLite::Column col = row.getColumn(index);
    if (col.isNull()) return {};
    if (!col.isText()) throw SQLite::Exception(std::string("the ") + what + " of a record is not text");
    const char* text = col.getText();
    return {text, static_cast<size_t>(col.getBytes())};
}

// Runs `query` over every row of the library at `path`, on a pool of its own that `stop` ends.
template <typename F> void each_row(const Database& db, const char* query, std::stop_token stop, F&& f) {
    log::info("Gathering all records from database");
    auto pool = ConnectionPool::open(db.path);
    try {
        auto conn = pool->acquire(std::move(stop));
        SQLite::Statement q(*conn, query);
        while (q.executeStep()) f(q);
    } catch (const SQLite::Exception& e) {
        throw DbError(e);
    }
}

OtherFiles read_other_files(const Database& other, std::stop_token stop) {
    OtherFiles files;
    files.reserve(other.size);
    each_row(other, "SELECT filename, filepath FROM wavlibmetadata", std::move(stop),
             [&](const SQLite::Statement& row) {
                 const std::string_view name = text_of(row, 0, "file name");
                 const std::string_view path = text_of(row, 1, "file path");
                 auto it = files.find(name);
                 if (it == files.end())
                     it =
                         files.emplace(std::string(name), std::make_shared<std::vector<std::string>>()).first;
                 it->second->emplace_back(path);
             });
    return files;
}

} // namespace

std::unordered_set<std::string> extract_filenames_set_from_records(const RecordSet& records) {
    std::unordered_set<std::string> names;
    names.reserve(records.size());
    for (const auto& r : records) names.insert(*r.filename);
    return names;
}

StageResult run_compare(const Database& database, const CompareOptions& options, const TaskContext& ctx) {
    StageResult result;
    if (!options.other) return result;
    const Database& other = *options.other;
    log::info("task spawn compare");
    ctx.say("Comparing against " + other.name);
    try {
        const OtherFiles files = read_other_files(other, ctx.stop);
        each_row(database, "SELECT rowid, filename, duration, filepath FROM wavlibmetadata", ctx.stop,
                 [&](const SQLite::Statement& row) {
                     auto it = files.find(text_of(row, 1, "file name"));
                     if (it == files.end()) return;
                     FileRecord record = FileRecord::from_row(row);
                     result.files_elsewhere.emplace(record.id, it->second);
                     result.records.insert(std::move(record));
                 });
        log::info("Comparing filenames between databases");
    } catch (const DbError& e) {
        if (!ctx.stop.stop_requested()) log::error(std::string("error on compare db: ") + e.what());
        throw;
    }
    if (result.records.empty())
        log::info("NO OVERLAPPING FILE RECORDS FOUND!");
    else
        log::info("Found " + std::to_string(result.records.size()) + " overlapping file records.");
    return result;
}

void Compare::pick() {
    (void)start_open_task(compare_db.sender()); // runs on by itself; a later pick replaces it
}

void Compare::take_picked() {
    auto picked = compare_db.recv();
    if (picked && *picked) compare_db.value = std::move(*picked);
}

} // namespace quill
