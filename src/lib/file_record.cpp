// FileRecord: one row of wavlibmetadata as the duplicate search needs it.
#include "lib/file_record.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <limits>
#include <optional>

namespace quill {

namespace {

// The program's one rule for reading a value as text: a text value unchanged, NULL as the empty
// text; integer, real and blob values cannot be read (nothing).
std::optional<std::string> read_text(const SQLite::Column& col) {
    if (col.isNull()) return std::string();
    if (!col.isText()) return std::nullopt;
    const char* text = col.getText(); // sqlite3_column_text before sqlite3_column_bytes
    return std::string(text, static_cast<size_t>(col.getBytes()));
}

SharedText share(std::string text) {
    if (text.empty()) return FileRecord::empty_text();
    return std::make_shared<const std::string>(std::move(text));
}

SharedText required_text(const SQLite::Statement& row, int index, const char* what) {
    auto text = read_text(row.getColumn(index));
    if (!text) throw SQLite::Exception(std::string("the ") + what + " of a record is not text");
    return share(std::move(*text));
}

} // namespace

FileRecord FileRecord::from_row(const SQLite::Statement& row) {
    FileRecord record;
    const SQLite::Column id = row.getColumn(0);
    if (!id.isInteger()) throw SQLite::Exception("the row id of a record is not an integer");
    const int64_t value = id.getInt64();
    if (value < 0 || value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        throw SQLite::Exception("the row id " + std::to_string(value) + " is not an unsigned 32-bit integer");
    record.id = static_cast<uint64_t>(value);
    record.filename = required_text(row, 1, "file name");
    auto duration = read_text(row.getColumn(2));
    record.duration = duration ? share(std::move(*duration)) : empty_text();
    record.path = required_text(row, 3, "file path");
    return record;
}

void FileRecord::update_metadata(const SQLite::Statement& row, const std::set<std::string>& columns) {
    for (const auto& name : columns) {
        std::string value;
        int index = -1;
        try {
            index = row.getColumnIndex(name.c_str());
        } catch (const SQLite::Exception&) {
            index = -1; // a column the row does not have reads as the empty text
        }
        if (index >= 0) {
            if (auto text = read_text(row.getColumn(index))) value = std::move(*text);
        }
        metadata.insert_or_assign(name, std::move(value));
    }
}

bool FileRecord::operator==(const FileRecord& other) const {
    auto same = [](const SharedText& a, const SharedText& b) {
        return a == b || (a && b && *a == *b) || (!a && b && b->empty()) || (a && !b && a->empty());
    };
    return id == other.id && same(filename, other.filename) && same(duration, other.duration) &&
           same(path, other.path) && metadata == other.metadata;
}

SharedText FileRecord::empty_text() {
    static const SharedText empty = std::make_shared<const std::string>();
    return empty;
}

} // namespace quill
