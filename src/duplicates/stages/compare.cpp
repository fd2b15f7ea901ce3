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

// The second library's file paths by exact file name: every row's name and path back to back,
// and an open-addressing index over the names in which the rows of one name are chained. A
// million rows cost a few large buffers instead of millions of small allocations.
class OtherFiles {
public:
    // Room for `rows` rows of names and paths of a typical length, so the buffers rarely move.
    void reserve(uint64_t rows) {
        text_.reserve(rows * 96);
        starts_.reserve(rows);
        name_sizes_.reserve(rows);
        path_sizes_.reserve(rows);
    }

    void add(std::string_view name, std::string_view path) {
        starts_.push_back(text_.size());
        name_sizes_.push_back(static_cast<uint32_t>(name.size()));
        path_sizes_.push_back(static_cast<uint32_t>(path.size()));
        text_.append(name);
        text_.append(path);
    }

    // Builds the index once every row is in.
    void index() {
        const size_t rows = starts_.size();
        size_t capacity = 16;
        while (capacity < rows * 2) capacity *= 2;
        slots_.assign(capacity, none);
        next_.assign(rows, none);
        shared_.assign(rows, nullptr);
        std::vector<uint32_t> last(rows, none); // last row of each name's chain, by its first row
        for (uint32_t row = 0; row < rows; ++row) {
            size_t slot = std::hash<std::string_view>{}(name(row)) & (capacity - 1);
            while (slots_[slot] != none && name(slots_[slot]) != name(row))
                slot = (slot + 1) & (capacity - 1);
            const uint32_t first = slots_[slot];
            if (first == none) {
                slots_[slot] = row;
                last[row] = row;
            } else {
                next_[last[first]] = row;
                last[first] = row;
            }
        }
    }

    // The paths of the rows named `name`, one list per name shared by every record that asks;
    // null when no row has that name.
    SharedPaths find(std::string_view wanted) {
        if (slots_.empty()) return nullptr;
        const size_t mask = slots_.size() - 1;
        size_t slot = std::hash<std::string_view>{}(wanted)&mask;
        while (slots_[slot] != none && name(slots_[slot]) != wanted) slot = (slot + 1) & mask;
        const uint32_t first = slots_[slot];
        if (first == none) return nullptr;
        SharedPaths& shared = shared_[first];
        if (!shared) {
            auto paths = std::make_shared<std::vector<std::string>>();
            for (uint32_t row = first; row != none; row = next_[row]) paths->emplace_back(path(row));
            shared = std::move(paths);
        }
        return shared;
    }

private:
    static constexpr uint32_t none = UINT32_MAX;

    std::string_view name(uint32_t row) const { return {text_.data() + starts_[row], name_sizes_[row]}; }
    std::string_view path(uint32_t row) const {
        return {text_.data() + starts_[row] + name_sizes_[row], path_sizes_[row]};
    }

    std::string text_;
    std::vector<size_t> starts_;
    std::vector<uint32_t> name_sizes_, path_sizes_;
    std::vector<uint32_t> slots_;     // first row of a name, or none
    std::vector<uint32_t> next_;      // next row of the same name, or none
    std::vector<SharedPaths> shared_; // by the first row of a name, made when first asked for
};

// The text of column `index` of the current row: NULL reads as empty; a value that is not text
// fails as reading the record would.
std::string_view text_of(const SQLite::Statement& row, int index, const char* what) {
    const SQLite::Column col = row.getColumn(index);
    if (col.isNull()) return {};
    if (!col.isText()) throw SQLite::Exception(std::string("the ") + what + " of a record is not text");
    const char* text = col.getText();
    return {text, static_cast<size_t>(col.getBytes())};
}

OtherFiles read_other_files(const Database& other, std::stop_token stop) {
    OtherFiles files;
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
        OtherFiles files = read_other_files(other, ctx.stop);
        // One pass over the target: a row whose name the other library holds becomes a record
        // there and then. The name is read from a column of its own, so reading it as text never
        // converts the value the record is checked on.
        log::info("Gathering all records from database");
        result.records.reserve(std::min(database.size, other.size));
        result.files_elsewhere.reserve(std::min(database.size, other.size));
        {
            auto conn = database.pool->acquire(ctx.stop);
            RawStatement q(conn->getHandle(),
                           "SELECT rowid, filename, duration, filepath, filename FROM wavlibmetadata");
            try {
                while (q.step()) {
                    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 4));
                    SharedPaths paths = files.find(std::string_view(
                        name ? name : "", static_cast<size_t>(sqlite3_column_bytes(q.get(), 4))));
                    if (!paths) continue;
                    FileRecord record = FileRecord::from_cells(RecordCells::read(q.get()));
                    result.files_elsewhere.emplace(record.id, std::move(paths));
                    result.records.insert(std::move(record));
                }
            } catch (const SQLite::Exception& e) {
                throw DbError(e);
            }
        }
        log::info("Comparing filenames between databases");
        const SharedText reason = share_text("Also in " + other.path);
        result.reasons.reserve(result.records.size());
        for (const auto& r : result.records) result.reasons.emplace(r.id, reason);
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
