// Reading a library's file names once, for the stages that match names in memory.
#pragma once

#include "lib/database.h"
#include "lib/file_record.h"

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace quill {

// Queries one stage keeps in flight at most, each on its own pooled connection.
inline constexpr size_t queries_in_flight = 10;

// Threads for a stage's parallel reads and jobs: no more than its queries in flight and no more
// than the machine runs at once (more would only take turns on the same cores).
int name_threads();

// How names are read: as LIKE sees them (ASCII letters lowered, NULL names left out), or exactly
// as stored (NULL as the empty name, as a record reads it).
enum class NameRead { LikeSees, Exact };

// The file names of one row-id range, each followed by a NUL, with their row ids.
struct NameChunk {
    std::string text;
    std::vector<size_t> starts; // where each name begins in `text`
    std::vector<RowId> ids;     // row id of each name
};

// Every file name of wavlibmetadata in row-id order, read by up to queries_in_flight range
// queries at once, each on its own connection of `pool`, so every core scans. Throws DbError
// (SQLITE_INTERRUPT once `stop` is requested).
std::vector<NameChunk> read_all_names(ConnectionPool& pool, NameRead how, std::stop_token stop);

// The records of the rows `ids` (ascending), in batches of bound ids. Throws DbError.
RecordSet fetch_records_by_id(ConnectionPool& pool, const std::vector<RowId>& ids, std::stop_token stop);

} // namespace quill
