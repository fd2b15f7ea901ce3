// FileRecord: one row of wavlibmetadata as the duplicate search needs it.
#include "lib/file_record.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace quill {

namespace {

// The program's one rule for reading a value as text: a text value unchanged, NULL as the empty
// text; integer, real and blob values cannot be read (nothing). The view lasts until the row steps.
std::optional<std::string_view> text_of(const SQLite::Column& col) {
    // NULL is not text to isText() either, so it must be tested first, or a NULL file name would
    // be refused instead of read as empty.
    if (col.isNull()) return std::string_view();
    if (!col.isText()) return std::nullopt;
    const char* text = col.getText(); // sqlite3_column_text before sqlite3_column_bytes
    return std::string_view(text, static_cast<size_t>(col.getBytes()));
}

// SQLite converts a text or real cell to some number when asked for an int64, so `value` alone
// cannot show a bad id; the caller's type test decides.
RowId checked_id(bool integer, int64_t value) {
    if (!integer) throw SQLite::Exception("the row id of a record is not an integer");
    return value;
}

// Only a missing view fails. An empty one passes, so a NULL file name or path is accepted as the
// empty text.
std::string_view required(std::optional<std::string_view> text, const char* what) {
    if (!text) throw SQLite::Exception(std::string("the ") + what + " of a record is not text");
    return *text;
}

} // namespace

RecordCells::Raw RecordCells::raw(sqlite3_stmt* row) {
    Raw raw;
    // Each type is read before its value, because SQLite leaves a column's type undefined once a
    // read has converted it.
    raw.id_type = sqlite3_column_type(row, 0);
    raw.id = sqlite3_column_int64(row, 0);
    for (int c = 0; c < 3; ++c) {
        raw.types[c] = sqlite3_column_type(row, c + 1);
        if (raw.types[c] == SQLITE_TEXT) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, c + 1));
            // The view points into SQLite's memory for the current row, so a caller that keeps it
            // past the next step must copy the bytes first.
            raw.texts[c] = std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(row, c + 1)));
        }
    }
    return raw;
}

RecordCells RecordCells::check(const Raw& raw) {
    // A NULL and a blob both arrive with an empty view, so the type has to tell them apart: the
    // first reads as empty text, the second as nothing.
    const auto text = [&](int c) -> std::optional<std::string_view> {
        if (raw.types[c] == SQLITE_NULL) return std::string_view();
        if (raw.types[c] == SQLITE_TEXT) return raw.texts[c];
        return std::nullopt;
    };
    RecordCells cells;
    cells.id = checked_id(raw.id_type == SQLITE_INTEGER, raw.id);
    cells.filename = required(text(0), "file name");
    // Unlike the name and path, an unreadable duration does not reject the row: a real 12.5
    // becomes the empty text.
    cells.duration = text(1).value_or(std::string_view());
    cells.path = required(text(2), "file path");
    return cells;
}

FileRecord FileRecord::from_cells(const RecordCells& cells, Metadata metadata) {
    // A record without any text takes the shared empty text three times and allocates nothing for
    // its texts.
    if (cells.filename.empty() && cells.duration.empty() && cells.path.empty())
        return FileRecord{cells.id, empty_text(), empty_text(), empty_text(), std::move(metadata)};
    // One allocation for the three texts, which the record's pointers share, where three would
    // cost a million records two million more.
    struct Texts {
        std::string filename, duration, path;
    };
    const auto texts = std::make_shared<const Texts>(
        Texts{std::string(cells.filename), std::string(cells.duration), std::string(cells.path)});
    const auto part = [&](std::string_view cell, const std::string& text) {
        // This shared_ptr points at one member but owns the whole Texts, so a copy of any one text
        // keeps all three in memory.
        return cell.empty() ? empty_text() : SharedText(texts, &text);
    };
    // Built whole: default members would each take and drop the shared empty text, whose count
    // every thread building records at once then fights over.
    return FileRecord{cells.id, part(cells.filename, texts->filename), part(cells.duration, texts->duration),
                      part(cells.path, texts->path), std::move(metadata)};
}

FileRecord FileRecord::from_row(const SQLite::Statement& row) {
    const SQLite::Column id = row.getColumn(0);
    RecordCells cells;
    cells.id = checked_id(id.isInteger(), id.getInt64());
    cells.filename = required(text_of(row.getColumn(1)), "file name");
    cells.duration = text_of(row.getColumn(2)).value_or(std::string_view());
    cells.path = required(text_of(row.getColumn(3)), "file path");
    // The cells still view the row here; from_cells copies them, so the record stays valid after
    // the statement steps.
    return from_cells(cells);
}

FileRecord RecordView::record() const {
    return FileRecord::from_cells(RecordCells{id, filename, duration, path});
}

const char* TextBlocks::add(std::initializer_list<std::string_view> parts) {
    size_t bytes = 0;
    for (std::string_view part : parts) bytes += part.size();
    // The parts of one call are never split between blocks: with 100 bytes left, a 300-byte row
    // starts a new block and the 100 stay unused. The empty() test covers a first call with no
    // bytes, which would otherwise return null and leave last_block() without a block to count.
    if (bytes > room_ || blocks_.empty()) {
        const size_t size = std::max(bytes, block_size_);
        free_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(size)).get();
        room_ = size;
    }
    const char* start = free_;
    for (std::string_view part : parts) {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (part.empty()) continue;
        std::memcpy(free_, part.data(), part.size());
        free_ += part.size();
    }
    room_ -= bytes;
    return start;
}

void TextBlocks::free_before(size_t block) {
    // Freed entries stay in the vector as null, so block numbers do not shift. With freed_ at 2
    // and `block` at 5, blocks 2, 3 and 4 go. `block` must not exceed last_block(), since add()
    // goes on writing there.
    for (; freed_ < block; ++freed_) blocks_[freed_].reset();
}

void RecordRows::add(const RecordCells& cells) {
    if (cells.filename.size() > UINT32_MAX || cells.duration.size() > UINT32_MAX ||
        cells.path.size() > UINT32_MAX)
        throw std::length_error("a text of a record too long");
    // An empty file name ends any path, so it too is marked as in the path, with size 0.
    const bool in_path = cells.path.ends_with(cells.filename);
    // 0x7FFF itself is the marker, so a name of 32766 bytes still fits the row while one of 32767
    // takes the long form.
    const bool long_texts = cells.filename.size() >= long_sizes || cells.duration.size() > UINT16_MAX;
    const uint32_t sizes[2] = {static_cast<uint32_t>(cells.filename.size()),
                               static_cast<uint32_t>(cells.duration.size())};
    const std::string_view head = long_texts
                                      ? std::string_view(reinterpret_cast<const char*>(sizes), sizeof sizes)
                                      : std::string_view();
    // operator[] relies on this order. For duration "0:01", path "/a/kick.wav" and name "kick.wav"
    // the block gets "0:01/a/kick.wav"; the path starts at 4 and the name at 4 + 11 - 8 = 7.
    const char* text =
        text_.add({head, cells.duration, cells.path, in_path ? std::string_view() : cells.filename});
    // The low 15 bits hold the size and the top bit the flag: an 8-byte name that ends its path is
    // stored as 0x8008.
    const auto filename = static_cast<uint16_t>((long_texts ? long_sizes : cells.filename.size()) |
                                                (in_path ? name_in_path : 0));
    const auto duration = static_cast<uint16_t>(long_texts ? 0 : cells.duration.size());
    rows_.push_back({cells.id, text, static_cast<uint32_t>(cells.path.size()), filename, duration});
}

// [SECTION] Metadata

Metadata::Metadata(ColumnNames names, const std::vector<std::string_view>& values)
    : names_(std::move(names)) {
    // size() counts the names already moved into names_; `values` must hold at least that many
    // entries.
    const size_t n = size();
    size_t bytes = n * sizeof(uint32_t);
    for (size_t i = 0; i < n; ++i) bytes += values[i].size();
    if (bytes > std::numeric_limits<uint32_t>::max())
        throw std::length_error("metadata of a record too long");
    data_.resize(n * sizeof(uint32_t));
    data_.reserve(bytes);
    for (size_t i = 0; i < n; ++i) {
        data_.append(values[i]);
        // Ends count from the first value byte, not from the buffer's start. Values "ab", "" and
        // "c" give ends 2, 2 and 3 after a 12-byte table, so the second value runs from 2 to 2 and
        // is empty.
        const auto end = static_cast<uint32_t>(data_.size() - n * sizeof(uint32_t));
        std::memcpy(data_.data() + i * sizeof(uint32_t), &end, sizeof end);
    }
}

uint32_t Metadata::end(size_t i) const {
    uint32_t e;
    // Copied out bytewise, since a string's buffer is not an array of uint32_t. `i` must be below
    // size().
    std::memcpy(&e, data_.data() + i * sizeof(uint32_t), sizeof e);
    return e;
}

std::string_view Metadata::value(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : end(i - 1);
    // The view points into data_, so it ends when set() rebuilds the record's buffer.
    return std::string_view(data_).substr(size() * sizeof(uint32_t) + begin, end(i) - begin);
}

std::optional<std::string_view> Metadata::find(std::string_view name) const {
    if (!names_) return std::nullopt;
    // The binary search finds a name only because the list is in byte order, which the constructor
    // expects of its caller.
    auto it = std::lower_bound(names_->begin(), names_->end(), name);
    if (it == names_->end() || *it != name) return std::nullopt;
    return value(static_cast<size_t>(it - names_->begin()));
}

void Metadata::set(std::string_view name, std::string_view text) {
    // Works on a copy, because other records may share the list. Setting "b" on names "a" and "c"
    // inserts at position 1 in both names and values, keeping them parallel.
    std::vector<std::string> names = names_ ? *names_ : std::vector<std::string>{};
    auto it = std::lower_bound(names.begin(), names.end(), name);
    const auto at = static_cast<size_t>(it - names.begin());
    const bool added = it == names.end() || *it != name;
    std::vector<std::string> kept; // the old values, copied before data_ is rebuilt
    for (size_t i = 0; i < size(); ++i) kept.emplace_back(value(i));
    if (added) {
        names.insert(it, std::string(name));
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), std::string(text));
    } else {
        kept[at] = std::string(text);
    }
    // The views are taken only after the last change to `kept`, as an insertion could move the
    // strings they point to.
    std::vector<std::string_view> views(kept.begin(), kept.end());
    *this =
        Metadata(added ? std::make_shared<const std::vector<std::string>>(std::move(names)) : names_, views);
}

bool Metadata::operator==(const Metadata& other) const {
    if (size() != other.size()) return false;
    // Past this line both records have names, so neither names_ is null when dereferenced below.
    if (size() == 0) return true;
    // The end offsets lead the buffer, so equal buffers mean equal values.
    return (names_ == other.names_ || *names_ == *other.names_) && data_ == other.data_;
}

MetadataReader::MetadataReader(const SQLite::Statement& statement, const std::set<std::string>& columns)
    : names_(std::make_shared<const std::vector<std::string>>(columns.begin(), columns.end())) {
    positions_.reserve(names_->size());
    for (const auto& name : *names_) {
        int index = -1;
        try {
            index = statement.getColumnIndex(name.c_str());
        } catch (const SQLite::Exception&) {
            index = -1; // a column the row does not have reads as the empty text
        }
        positions_.push_back(index);
    }
}

Metadata MetadataReader::read(const SQLite::Statement& row) const {
    std::vector<std::string_view> values(positions_.size());
    for (size_t i = 0; i < positions_.size(); ++i) {
        if (positions_[i] < 0) continue;
        const SQLite::Column col = row.getColumn(positions_[i]);
        if (!col.isText()) continue;      // NULL and values that cannot be read as text stay empty
        const char* text = col.getText(); // sqlite3_column_text before sqlite3_column_bytes
        values[i] = std::string_view(text, static_cast<size_t>(col.getBytes()));
    }
    // Metadata copies the values while the row still holds them, and shares the one name list.
    return Metadata(names_, values);
}

// [SECTION] Identity

bool FileRecord::operator==(const FileRecord& other) const {
    auto same = [](const SharedText& a, const SharedText& b) {
        // A null pointer counts as the empty text, so a record with an unset text equals one
        // holding "".
        return a == b || (a && b && *a == *b) || (!a && b && b->empty()) || (a && !b && a->empty());
    };
    return id == other.id && same(filename, other.filename) && same(duration, other.duration) &&
           same(path, other.path) && metadata == other.metadata;
}

SharedText FileRecord::empty_text() {
    // Initialised once even when several threads call first; each caller then gets another
    // reference to the same string.
    static const SharedText empty = std::make_shared<const std::string>();
    return empty;
}

} // namespace quill
