// Reading a library's file names once, for the stages that match names in memory.
#include "duplicates/stages/names.h"

#include "lib/records.h"
#include "lib/statement.h"
#include "lib/text.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

namespace quill {

namespace {

[[noreturn]] void fail_step(SQLite::Database& db) {
    throw DbError(sqlite3_errmsg(db.getHandle()), sqlite3_extended_errcode(db.getHandle()));
}

// Smallest and largest row id; nothing for an empty table.
std::optional<std::pair<int64_t, int64_t>> rowid_bounds(ConnectionPool& pool, std::stop_token stop) {
    auto conn = pool.acquire(std::move(stop));
    // One aggregate per statement: SQLite finds a lone min() or max() at an end of the tree, but
    // scans the whole table for the two together.
    RawStatement q(conn->getHandle(), "SELECT (SELECT min(rowid) FROM wavlibmetadata), "
                                      "(SELECT max(rowid) FROM wavlibmetadata)");
    if (!q.step()) fail_step(*conn);
    if (sqlite3_column_type(q.get(), 0) == SQLITE_NULL) return std::nullopt;
    return std::pair{sqlite3_column_int64(q.get(), 0), sqlite3_column_int64(q.get(), 1)};
}

} // namespace

int name_threads() {
    return std::min(static_cast<int>(queries_in_flight), tbb::info::default_concurrency());
}

namespace {

// Rows per range below which splitting the scan costs more than it saves.
constexpr uint64_t rows_per_range = 32768;

} // namespace

std::vector<RowIdRange> rowid_ranges(ConnectionPool& pool, std::stop_token stop) {
    const auto bounds = rowid_bounds(pool, std::move(stop));
    if (!bounds) return {};
    const auto [low, high] = *bounds;
    // Unsigned arithmetic: row ids may span the whole 64-bit range (C++20 wraps the conversions).
    const uint64_t width = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    const uint64_t count = std::clamp<uint64_t>(width / rows_per_range, 1, queries_in_flight);
    const uint64_t step = width / count + 1;
    std::vector<RowIdRange> ranges(count);
    for (uint64_t i = 0; i < count; ++i) {
        ranges[i].first = static_cast<int64_t>(static_cast<uint64_t>(low) + i * step);
        ranges[i].last =
            i + 1 == count ? high : static_cast<int64_t>(static_cast<uint64_t>(ranges[i].first) + step - 1);
    }
    return ranges;
}

void on_name_threads(size_t count, const std::function<void(size_t)>& work, int threads) {
    // Each failure kept apart, so the one reported does not depend on which thread came first.
    std::vector<std::exception_ptr> failures(count);
    tbb::task_arena arena(threads);
    arena.execute([&] {
        tbb::parallel_for(size_t{0}, count, [&](size_t i) {
            try {
                work(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        });
    });
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

void for_each_name(ConnectionPool& pool, RowIdRange range, NameRead how, std::stop_token stop,
                   const std::function<void(RowId, std::string_view)>& each) {
    auto conn = pool.acquire(std::move(stop));
    RawStatement q(conn->getHandle(),
                   how == NameRead::AsRecords
                       ? "SELECT rowid, filename, NULL, filepath FROM wavlibmetadata "
                         "WHERE rowid BETWEEN ? AND ?"
                       : "SELECT rowid, filename FROM wavlibmetadata WHERE rowid BETWEEN ? AND ?");
    sqlite3_bind_int64(q.get(), 1, range.first);
    sqlite3_bind_int64(q.get(), 2, range.last);
    while (q.step()) {
        if (how == NameRead::AsRecords) {
            RecordCells cells;
            try {
                cells = RecordCells::read(q.get());
            } catch (const SQLite::Exception& e) {
                throw DbError(e);
            }
            each(cells.id, cells.filename);
            continue;
        }
        // LIKE never matches NULL, and reads numbers as their text.
        if (sqlite3_column_type(q.get(), 1) == SQLITE_NULL) continue;
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 1));
        const auto bytes = static_cast<size_t>(sqlite3_column_bytes(q.get(), 1));
        each(sqlite3_column_int64(q.get(), 0),
             bytes > 0 ? std::string_view(name, bytes) : std::string_view());
    }
}

namespace {

// The file names of the rows of `range`, as for_each_name reads them.
NameChunk read_names(ConnectionPool& pool, RowIdRange range, NameRead how, std::stop_token stop) {
    NameChunk chunk;
    for_each_name(pool, range, how, std::move(stop), [&](RowId id, std::string_view name) {
        chunk.starts.push_back(chunk.text.size());
        chunk.ids.push_back(id);
        const size_t at = chunk.text.size();
        chunk.text.resize(at + name.size() + 1);
        char* out = chunk.text.data() + at;
        if (how == NameRead::LikeSees) {
            for (size_t i = 0; i < name.size(); ++i) out[i] = ascii_lower(name[i]);
        } else if (!name.empty()) {
            std::memcpy(out, name.data(), name.size());
        }
        out[name.size()] = '\0';
    });
    return chunk;
}

} // namespace

std::vector<NameChunk> read_all_names(ConnectionPool& pool, NameRead how, std::stop_token stop) {
    const std::vector<RowIdRange> ranges = rowid_ranges(pool, stop);
    std::vector<NameChunk> chunks(ranges.size());
    on_name_threads(ranges.size(), [&](size_t i) { chunks[i] = read_names(pool, ranges[i], how, stop); });
    return chunks;
}

RecordSet fetch_records_by_id(ConnectionPool& pool, const std::vector<RowId>& ids, std::stop_token stop) {
    RecordSet records;
    records.reserve(ids.size());
    auto conn = pool.acquire(std::move(stop));
    try {
        for_each_row_by_id(*conn, "rowid, filename, duration, filepath", ids,
                           [&](const SQLite::Statement& q) { records.insert(FileRecord::from_row(q)); });
    } catch (const SQLite::Exception& e) {
        throw DbError(e);
    }
    return records;
}

} // namespace quill
