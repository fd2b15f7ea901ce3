// Reading a library's file names once, for the stages that match names in memory.
#pragma once

#include "lib/database.h"
#include "lib/file_record.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// Queries one stage keeps in flight at most, each on its own pooled connection.
inline constexpr size_t queries_in_flight = 10;

// Threads for a stage's parallel reads and jobs: no more than its queries in flight and no more
// than the machine runs at once (more would only take turns on the same cores).
int name_threads();

// Row ids from `first` to `last`, both included.
struct RowIdRange {
    int64_t first = 0, last = 0;
};

// The row ids of wavlibmetadata cut into up to queries_in_flight ranges, ascending, each wide enough
// to be worth a query of its own; none for an empty table. Throws DbError.
std::vector<RowIdRange> rowid_ranges(ConnectionPool& pool, std::stop_token stop);

// Runs `work(i)` for every i < count, up to `threads` of them at once; rethrows what the lowest i
// that threw threw, once all have ended.
void on_name_threads(size_t count, const std::function<void(size_t)>& work, int threads = name_threads());

// How names are read: as LIKE sees them (ASCII letters lowered, NULL names left out), or as
// records read them: exactly as stored (NULL as the empty name), and a row whose id, name or path
// no record can read fails the read.
enum class NameRead { LikeSees, AsRecords };

// The file names of one row-id range, each followed by a NUL, with their row ids.
struct NameChunk {
    std::string text;
    std::vector<size_t> starts; // where each name begins in `text`
    std::vector<RowId> ids;     // row id of each name
};

// Hands `each` the row id and file name of each row of `range` in row-id order, read as `how`
// says, on one connection of `pool`; the name lasts until `each` returns. Throws DbError
// (SQLITE_INTERRUPT once `stop` is requested).
void for_each_name(ConnectionPool& pool, RowIdRange range, NameRead how, std::stop_token stop,
                   const std::function<void(RowId, std::string_view)>& each);

// Every file name of wavlibmetadata in row-id order, read by up to queries_in_flight range
// queries at once, each on its own connection of `pool`, so every core scans. Throws DbError
// (SQLITE_INTERRUPT once `stop` is requested), that of the first row in row-id order that fails.
std::vector<NameChunk> read_all_names(ConnectionPool& pool, NameRead how, std::stop_token stop);

// The records of the rows `ids` (ascending), in batches of bound ids. Throws DbError.
RecordSet fetch_records_by_id(ConnectionPool& pool, const std::vector<RowId>& ids, std::stop_token stop);

} // namespace quill
