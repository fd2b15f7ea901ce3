// FileRecord: one row of wavlibmetadata, reduced to what the duplicate search needs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

namespace SQLite {
class Statement;
}

namespace quill {

using SharedText = std::shared_ptr<const std::string>;

struct FileRecord {
    uint64_t id = 0;
    SharedText filename = empty_text();
    SharedText duration = empty_text(); // empty when the stored value is not text
    SharedText path = empty_text();
    std::map<std::string, std::string> metadata; // extra columns a stage asked for

    // Row whose columns 0..3 are rowid, file name, duration and file path. Throws SQLite::Exception
    // for a row id outside 0..4294967295 or a file name or path that is not text.
    static FileRecord from_row(const SQLite::Statement& row);

    // Reads each named column of `row` as text into `metadata` (missing or non-text: empty).
    void update_metadata(const SQLite::Statement& row, const std::set<std::string>& columns);

    // Equal only when id, the three texts and the whole metadata map are equal.
    bool operator==(const FileRecord& other) const;

    static SharedText empty_text();
};

// Hashes by id alone, so records of one row with different metadata share a bucket.
struct FileRecordHash {
    size_t operator()(const FileRecord& r) const noexcept { return std::hash<uint64_t>{}(r.id); }
};

using RecordSet = std::unordered_set<FileRecord, FileRecordHash>;

} // namespace quill
