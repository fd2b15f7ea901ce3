// Values as SQLite stores them, compared and hashed by SQLite's own rules, so records can be
// grouped and ranked in memory exactly as PARTITION BY and ORDER BY would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3_stmt;

namespace quill {

// SQLite's built-in collating sequences; a text comparison depends on which one applies. BINARY
// compares the bytes a library stores (UTF-16 in some); NOCASE and RTRIM exist in UTF-8 only, so
// SQLite converts texts to UTF-8 before they compare.
enum class Collation { Binary, NoCase, RTrim };

// BINARY, NOCASE or RTRIM in any letter case; false for any other name.
bool collation_named(std::string_view name, Collation& out);

// One ORDER BY term split into what a SELECT can read and how SQLite orders its values.
struct OrderTerm {
    std::string expression; // the term without its ASC or DESC
    bool descending = false;
    std::string collation; // the name after a trailing COLLATE, unquoted; empty without one
    std::string column;    // the column `expression` names when it is nothing more; else empty
};

// Splits `term` ("CASE ... END ASC", "\"duration\" DESC", "x COLLATE NOCASE"); words inside
// quotes belong to the name or literal they quote.
OrderTerm parse_order_term(const std::string& term);

// Rows of values read from statement columns; texts and blobs live in one buffer.
class ValueTable {
public:
    // One column per collation; texts are kept in the form SQLite compares them in.
    explicit ValueTable(const std::vector<Collation>& collations);

    // Room for `rows` rows, each to be set once before it is compared; their texts still grow as
    // they come.
    void resize(size_t rows);
    // Sets row `at`: one value per column, from column `first` of `row` on.
    void set(size_t at, sqlite3_stmt* row, int first);
    size_t rows() const { return rows_; }

    // SQLite's comparison of two cells of column `column`: NULL < numbers < text < blob, integers
    // and reals by value, text by the column's collation, blobs by bytes. Negative, zero or positive.
    int compare(size_t row_a, size_t row_b, size_t column) const;

private:
    enum Type : uint8_t { Null, Integer, Real, Text, Blob };
    // A cell's value in `width` bytes: an integer, a real's bits (eight bytes), or where its text
    // or blob is in bytes_; a type byte follows it once the column has held two types.
    struct Column {
        Collation collation;
        uint32_t offset = 0; // of the cell in a row
        uint8_t width = 0;   // 1, 2, 4 or 8; 0 before the first row is set
        bool typed = false;
        Type type = Null; // every cell's type while the column is not typed
        uint32_t size() const { return width + (typed ? 1u : 0u); }
    };
    struct Cell {
        Type type;
        int64_t value;
    };

    static int64_t load(const uint8_t* at, uint8_t width);
    // The bytes a cell needs for `v`.
    static uint8_t width_for(const Cell& v);
    static Cell cell(const uint8_t* row, const Column& c);
    // Gives each column at least the width and the type byte `wanted` asks for, copying the rows.
    void relayout(const std::vector<Column>& wanted);
    // The text or blob whose size and bytes begin at `at` in bytes_.
    std::string_view bytes(uint64_t at) const;
    // Makes room for `more` bytes and, guessed from the rows so far, for the reserved rows' texts.
    void grow_bytes(size_t more);

    // Each column as narrow as its values allow: a million rows of small numbers and short texts
    // cost a few bytes a cell instead of nine.
    std::vector<Column> columns_;
    size_t rows_ = 0;
    size_t stride_ = 0; // bytes a row
    std::vector<uint8_t> cells_;
    std::vector<Cell> scratch_; // the row being set
    std::string bytes_;         // each text or blob as its size (four bytes), then its bytes
    size_t set_ = 0;            // rows set so far
};

// A hash of the columns of `row` from `first` on, one per collation, equal for every two rows
// SQLite counts as equal; unequal rows may share it.
uint64_t hash_columns(sqlite3_stmt* row, int first, const std::vector<Collation>& collations);

} // namespace quill
