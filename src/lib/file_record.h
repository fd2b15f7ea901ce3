// FileRecord: one row of wavlibmetadata, reduced to what the duplicate search needs.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace SQLite {
class Statement;
}
struct sqlite3_stmt;

namespace quill {

using SharedText = std::shared_ptr<const std::string>;

// A wavlibmetadata rowid as SQLite keeps it: signed, so negative ids are valid and sort first.
using RowId = int64_t;

// Metadata column names in byte order; one list is shared by every record a run reads.
using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// Extra column values of one record. The names are shared, the values kept in one buffer, so a
// million records of a run hold one copy of the names and one allocation each.
class Metadata {
public:
    Metadata() = default;
    // `values[i]` under `(*names)[i]`; `names` must be sorted and free of repeats.
    Metadata(ColumnNames names, const std::vector<std::string_view>& values);

    bool empty() const { return size() == 0; }
    size_t size() const { return names_ ? names_->size() : 0; }
    const std::string& name(size_t i) const { return (*names_)[i]; }
    std::string_view value(size_t i) const;
    // The value of column `name`; nothing when the record has no such column.
    std::optional<std::string_view> find(std::string_view name) const;
    // Sets column `name`; a new column gets a name list of this record's own.
    void set(std::string_view name, std::string_view value);
    const ColumnNames& names() const { return names_; }

    // Same names and values, whether or not the name lists are shared.
    bool operator==(const Metadata& other) const;

private:
    uint32_t end(size_t i) const;

    ColumnNames names_;
    std::string data_; // size() end offsets (uint32), then every value back to back
};

// Reads the same metadata columns from every row of one statement: the names are interned and
// their positions in the row looked up once, not per row.
class MetadataReader {
public:
    MetadataReader(const SQLite::Statement& statement, const std::set<std::string>& columns);
    // Every column's text (missing or not text: empty).
    Metadata read(const SQLite::Statement& row) const;
    const ColumnNames& names() const { return names_; }

private:
    ColumnNames names_;
    std::vector<int> positions_; // parallel to names_; -1 when the row has no such column
};

// Columns 0..3 of a row (rowid, file name, duration, file path) as views into the row, valid until
// it steps; for readers that step a raw statement and build records later.
struct RecordCells {
    RowId id = 0;
    std::string_view filename, duration, path;

    // Columns 0..3 as the row holds them, unchecked: each cell's type and, for text, its bytes;
    // for readers that keep the cells past the row and check them later.
    struct Raw {
        int id_type = 0;
        RowId id = 0;
        std::array<int, 3> types{};
        std::array<std::string_view, 3> texts;
    };

    // Checks the row as FileRecord::from_row does; throws SQLite::Exception.
    static RecordCells read(sqlite3_stmt* row) { return check(raw(row)); }
    static Raw raw(sqlite3_stmt* row);
    // Checks cells as read() checks a row's; throws SQLite::Exception.
    static RecordCells check(const Raw& raw);
};

struct FileRecord {
    RowId id = 0;
    SharedText filename = empty_text();
    SharedText duration = empty_text(); // empty when the stored value is not text
    SharedText path = empty_text();
    Metadata metadata; // extra columns a stage asked for

    // Row whose columns 0..3 are rowid, file name, duration and file path. Throws SQLite::Exception
    // for a row id that is not an integer or a file name or path that is not text.
    static FileRecord from_row(const SQLite::Statement& row);
    // A record of checked cells; the texts are copied.
    static FileRecord from_cells(const RecordCells& cells, Metadata metadata = {});

    // Equal only when id, the three texts and the whole metadata map are equal.
    bool operator==(const FileRecord& other) const;

    static SharedText empty_text();
};

// Hashes by id alone, so records of one row with different metadata share a bucket.
struct FileRecordHash {
    size_t operator()(const FileRecord& r) const noexcept { return std::hash<RowId>{}(r.id); }
};

using RecordSet = std::unordered_set<FileRecord, FileRecordHash>;

// A record's id and texts as views into whatever holds the record, valid as long as that does.
struct RecordView {
    RowId id = 0;
    std::string_view filename, duration, path;

    static RecordView of(const FileRecord& r) { return {r.id, *r.filename, *r.duration, *r.path}; }
    // A record of its own, without metadata.
    FileRecord record() const;
};

// Texts copied back to back into large blocks that never move: a million rows' texts cost a few
// allocations instead of millions, and a view into them stays valid while more are added.
class TextBlocks {
public:
    explicit TextBlocks(size_t block_size) : block_size_(block_size) {}
    // Copies `parts` back to back; returns where the first one starts.
    const char* add(std::initializer_list<std::string_view> parts);
    // The block the last add() wrote into, counted from 0.
    size_t last_block() const { return blocks_.size() - 1; }
    // Frees every block before `block`; views into them end.
    void free_before(size_t block);

private:
    size_t block_size_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr; // the unused end of the last block
    size_t room_ = 0;
    size_t freed_ = 0; // blocks before this one are freed
};

// Records without metadata, their texts in TextBlocks; a file name that ends the record's path, as
// a library's names mostly do, is read from the path instead of kept twice.
class RecordRows {
public:
    // Texts go into blocks of `block_size` bytes (or larger for a longer row).
    explicit RecordRows(size_t block_size = size_t{1} << 20) : text_(block_size) {}
    void reserve(size_t rows) { rows_.reserve(rows); }
    // Copies the cells' texts.
    void add(const RecordCells& cells);
    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    // The block the last row's texts went into, counted from 0.
    size_t last_block() const { return text_.last_block(); }
    // Frees the texts of every block before `block`: the rows that used them must not be read again.
    void free_before(size_t block) { text_.free_before(block); }
    RecordView operator[](size_t i) const {
        const Row& r = rows_[i];
        const char* text = r.text;
        size_t filename = r.filename & ~name_in_path;
        size_t duration = r.duration;
        if (filename == long_sizes) {
            uint32_t sizes[2];
            std::memcpy(sizes, text, sizeof sizes);
            filename = sizes[0];
            duration = sizes[1];
            text += sizeof sizes;
        }
        const char* path = text + duration;
        const char* name = (r.filename & name_in_path) ? path + r.path - filename : path + r.path;
        return {r.id, {name, filename}, {text, duration}, {path, r.path}};
    }

private:
    // Row::filename's top bit: the name ends the path.
    static constexpr uint16_t name_in_path = 0x8000;
    // Row::filename when the name or the duration is too long for the row's sizes: both sizes
    // then lead the text.
    static constexpr uint16_t long_sizes = 0x7FFF;

    // 24 bytes: a million marks cost a quarter less than with three full sizes.
    struct Row {
        RowId id;
        const char* text; // duration, path and, unless it ends the path, file name back to back
        uint32_t path;
        uint16_t filename, duration;
    };
    std::vector<Row> rows_;
    TextBlocks text_;
};

} // namespace quill
