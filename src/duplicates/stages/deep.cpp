// The Deep stage's work: file-name roots, grouping and the survivors of each group.
//
// Index of this file:
// [SECTION] File names and their roots
// [SECTION] Reading the rows
// [SECTION] Groups and survivors
#define PCRE2_CODE_UNIT_WIDTH 8
#include "duplicates/stages/deep.h"

#include "duplicates/rules/ranking.h"
#include "duplicates/stages/names.h"
#include "lib/log.h"
#include "lib/memory.h"
#include "lib/records.h"
#include "lib/statement.h"
#include "lib/text.h"

#include <SQLiteCpp/Statement.h>
#include <pcre2.h>
#include <sqlite3.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quill {

// [SECTION] File names and their roots

namespace {

// A name's stem and extension, found in one look.
struct NameParts {
    std::string_view stem, extension;
};

NameParts name_parts(std::string_view filename) {
    const size_t slash = filename.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

} // namespace

std::string_view file_stem(std::string_view filename) {
    return name_parts(filename).stem;
}

std::string_view file_extension(std::string_view filename) {
    return name_parts(filename).extension;
}

namespace {

// Match data of one pair, each worker thread its own: enough for a yes or no from any pattern.
struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData() = default;
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

// A pattern compiled once and shared by every thread.
struct CompiledPattern {
    pcre2_code* code = nullptr;

    CompiledPattern(const char* text, uint32_t options) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, options, &error,
                             &offset, nullptr);
        if (!code) throw std::logic_error("a file-name pattern does not compile");
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // without JIT the interpreter runs it
    }
    ~CompiledPattern() { pcre2_code_free(code); }
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;

    // False also when the match fails, as it does on invalid UTF-8 for a pattern that checks it.
    bool matches(std::string_view subject) const {
        thread_local MatchData match;
        return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                           match.data, nullptr) > 0;
    }
};

// Decimal digits of any script, anchored and without nested quantifiers: it cannot backtrack
// however long the run. Function-local statics, so concurrent first uses see one pattern.
const CompiledPattern& unicode_digits() {
    static const CompiledPattern pattern(R"(\A\d+\z)", PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
    return pattern;
}

// Matches exactly the valid UTF-8 texts: in UTF mode PCRE2 checks the whole subject first.
const CompiledPattern& valid_utf8() {
    static const CompiledPattern pattern("", PCRE2_UTF);
    return pattern;
}

// Whether `part` (between two dots of `stem`) is a numbered or ".M" suffix. ASCII is decided
// here; digits of other scripts count only in a stem that is valid UTF-8 (`utf8`, found when first
// needed): any other stem, a Latin-1 name, is read byte by byte and its only digits are ASCII.
bool is_suffix(std::string_view part, std::string_view stem, std::optional<bool>& utf8) {
    if (part == "M") return true;
    if (part.empty()) return false;
    bool ascii = true;
    for (const char c : part) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    if (ascii) return true;
    if (!utf8) utf8 = valid_utf8().matches(stem);
    return *utf8 && unicode_digits().matches(part);
}

// The stem's base: the shortest non-empty start after which only ".<digits>" and ".M" parts
// follow, found by taking such parts off the end one at a time, so the work is linear in the
// name's length. Nothing when the stem is empty or holds a line break.
std::optional<std::string_view> base_of(std::string_view stem) {
    if (stem.empty() || stem.find('\n') != std::string_view::npos) return std::nullopt;
    size_t end = stem.size();
    std::optional<bool> utf8;
    for (;;) {
        const size_t dot = stem.rfind('.', end - 1);
        if (dot == std::string_view::npos || dot == 0 ||
            !is_suffix(stem.substr(dot + 1, end - dot - 1), stem, utf8))
            break;
        end = dot;
    }
    return stem.substr(0, end);
}

} // namespace

namespace {

// Appends the root of `filename`, whose parts are `parts`, to `out`.
void append_root(std::string& out, std::string_view filename, const NameParts& parts, bool ignore_extension) {
    if (const auto base = base_of(parts.stem)) {
        out += *base;
    } else {
        out += parts.stem;
        log::info(std::string(filename) + " Did not match Regex");
    }
    if (ignore_extension) return;
    out += '.';
    out += parts.extension;
}

} // namespace

std::string get_root_filename(std::string_view filename, bool ignore_extension) {
    std::string root;
    append_root(root, filename, name_parts(filename), ignore_extension);
    return root;
}

// [SECTION] Reading the rows

namespace {

// Threads for the stage's reads and jobs. Each one more costs CPU of its own (a connection, its
// page cache, an allocator arena whose freed cells another thread's records cannot reuse, and
// cores shared with whatever else runs) for less and less time saved: on a million rows four took
// 6-12 % more CPU than two for a quarter less wall time, and two still read as fast as one shell.
int deep_threads() {
    return std::min(2, name_threads());
}

// What grouping needs of the rows of one row-id range, in row order: the id, the root, and
// whether the name is the root (such members survive). The names themselves are not kept.
struct Roots {
    std::vector<RowId> ids;
    std::string roots; // back to back
    std::vector<size_t> root_ends;
    std::vector<uint64_t> root_hashes;
    std::vector<uint8_t> plain;

    size_t rows() const { return ids.size(); }
    std::string_view root(size_t row) const {
        const size_t begin = row == 0 ? 0 : root_ends[row - 1];
        return std::string_view(roots).substr(begin, root_ends[row] - begin);
    }
    void reserve(size_t rows) {
        ids.reserve(rows);
        root_ends.reserve(rows);
        root_hashes.reserve(rows);
        plain.reserve(rows);
    }
    void add(RowId id, std::string_view name, bool ignore_extension) {
        const size_t begin = roots.size();
        const NameParts parts = name_parts(name);
        append_root(roots, name, parts, ignore_extension);
        const std::string_view root = std::string_view(roots).substr(begin);
        ids.push_back(id);
        root_ends.push_back(roots.size());
        root_hashes.push_back(std::hash<std::string_view>{}(root));
        plain.push_back((ignore_extension ? parts.stem : name) == root ? 1 : 0);
    }
};

// Every row's root, range after range, so row i of all of them is row i - start[k] of range k.
struct AllRoots {
    std::vector<Roots> ranges;
    std::vector<size_t> start; // the first row of each range, then the number of rows

    size_t rows() const { return start.back(); }
    std::pair<const Roots&, size_t> at(size_t i) const {
        const size_t k =
            static_cast<size_t>(std::upper_bound(start.begin(), start.end(), i) - start.begin()) - 1;
        return {ranges[k], i - start[k]};
    }
};

// Every row's root: the names are read by row-id ranges at once, each range's roots found on the
// thread that reads it, as records read the names. `rows`, the rows when the library was opened,
// sizes the buffers, so they are written once instead of copied as they grow.
AllRoots read_roots(ConnectionPool& pool, uint64_t rows, bool ignore_extension, const TaskContext& ctx) {
    const std::vector<RowIdRange> ranges = rowid_ranges(pool, ctx.stop);
    AllRoots out{std::vector<Roots>(ranges.size()), {0}};
    on_name_threads(
        ranges.size(),
        [&](size_t k) {
            Roots& roots = out.ranges[k];
            const uint64_t width =
                static_cast<uint64_t>(ranges[k].last) - static_cast<uint64_t>(ranges[k].first);
            roots.reserve(static_cast<size_t>(std::min(width, rows)));
            for_each_name(pool, ranges[k], NameRead::AsRecords, ctx.stop,
                          [&](RowId id, std::string_view name) { roots.add(id, name, ignore_extension); });
        },
        deep_threads());
    throw_if_stopped(ctx);
    for (const Roots& roots : out.ranges) out.start.push_back(out.start.back() + roots.rows());
    return out;
}

// Rows per chunk of the members' cells: a chunk's offsets fit 32 bits, and growing one buffer per
// chunk keeps its slack small.
constexpr size_t chunk_rows = 2048;

// Where a row's cells are kept: the record's file name, duration and path, then the text of each
// column a rule compares, and of a column that only emptiness rules read, whether it holds text. A
// rule on the file name or path under any spelling reads the record's own (SQLite matches names
// without case, and a text or NULL reads the same either way); a column no rule reads is not kept.
struct CellLayout {
    enum class Kind : uint8_t { Missing, Name, Path, Text, Filled };
    struct Source {
        Kind kind = Kind::Missing;
        size_t index = 0; // the kept text cell, or the emptiness flag
    };
    std::vector<Source> of_rule;     // the cell each rule reads
    std::vector<int> text_columns;   // the query column of each kept cell after the first three
    std::vector<int> filled_columns; // the query column of each emptiness flag
    // The kept text cell of the duration column, which most rows share with the record's duration.
    size_t duration_text = SIZE_MAX;

    CellLayout(const ColumnNames& names, const std::vector<PreservationLogic>& rules)
        : of_rule(rules.size()) {
        enum Need : uint8_t { Nothing, Emptiness, Whole };
        std::vector<Need> need(names->size(), Nothing);
        std::vector<size_t> column_of(rules.size(), SIZE_MAX);
        for (size_t r = 0; r < rules.size(); ++r) {
            // Found as a record's metadata would find it: by the exact name.
            const auto it = std::lower_bound(names->begin(), names->end(), rules[r].column);
            if (it == names->end() || *it != rules[r].column) continue;
            const auto c = static_cast<size_t>(it - names->begin());
            const std::string name = ascii_lower(*it);
            if (name == "filename") {
                of_rule[r].kind = Kind::Name;
            } else if (name == "filepath") {
                of_rule[r].kind = Kind::Path;
            } else {
                column_of[r] = c;
                const bool emptiness = rules[r].operator_ == OrderOperator::IsEmpty ||
                                       rules[r].operator_ == OrderOperator::IsNotEmpty;
                need[c] = std::max(need[c], emptiness ? Emptiness : Whole);
            }
        }
        std::vector<Source> kept(names->size());
        for (size_t c = 0; c < names->size(); ++c) {
            if (need[c] == Whole) {
                if (duration_text == SIZE_MAX && ascii_lower((*names)[c]) == "duration")
                    duration_text = text_columns.size();
                kept[c] = {Kind::Text, text_columns.size()};
                text_columns.push_back(static_cast<int>(4 + c));
            } else if (need[c] == Emptiness) {
                kept[c] = {Kind::Filled, filled_columns.size()};
                filled_columns.push_back(static_cast<int>(4 + c));
            }
        }
        for (size_t r = 0; r < rules.size(); ++r)
            if (column_of[r] != SIZE_MAX) of_rule[r] = kept[column_of[r]];
    }
    size_t cells_per_row() const { return 3 + text_columns.size(); }
};

// The rows of the groups as read, kept as bytes: groups are ranked on the cells, and a row's record
// is built only then, so the groups of a million rows cost about their text until they are ranked.
struct Chunk {
    static constexpr uint8_t gone_row = 1;      // deleted since its name was read: no cells
    static constexpr uint8_t name_in_path = 2;  // the name is what follows the path's last "/"
    static constexpr uint8_t same_duration = 4; // the duration column holds the record's duration

    const CellLayout* layout = nullptr;
    std::vector<uint8_t> state;   // gone_row, name_in_path and same_duration of each row
    std::vector<uint8_t> filled;  // per row and emptiness flag: 1 when the cell holds text
    std::string bytes;            // every kept cell of every row, back to back
    std::vector<uint32_t> starts; // where each row's cells begin in `bytes`
    std::vector<uint16_t> ends;   // end of each cell from its row's start: half the size of full ends
    std::vector<uint32_t> wide;   // once a row is longer than 16 bits reach: every cell's end in `bytes`

    size_t rows() const { return state.size(); }
    bool gone(size_t row) const { return state[row] & gone_row; }
    std::string_view cell(size_t row, size_t kept) const {
        const size_t i = row * layout->cells_per_row() + kept;
        if (!wide.empty()) {
            const uint32_t begin = i == 0 ? 0 : wide[i - 1];
            return std::string_view(bytes).substr(begin, wide[i] - begin);
        }
        const uint16_t begin = kept == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(starts[row] + begin, ends[i] - begin);
    }
    std::string_view name(size_t row) const {
        if (!(state[row] & name_in_path)) return cell(row, 0);
        const std::string_view path = cell(row, 2);
        return path.substr(path.rfind('/') + 1);
    }
    // What rule `r` reads of the row, as the record's metadata would give it.
    std::optional<std::string_view> rule_cell(size_t row, size_t r) const {
        // Emptiness rules read no more than whether there is text: any text stands for it.
        static constexpr std::string_view some_text = "-";
        const CellLayout::Source& source = layout->of_rule[r];
        switch (source.kind) {
        case CellLayout::Kind::Missing:
            return std::nullopt;
        case CellLayout::Kind::Name:
            return name(row);
        case CellLayout::Kind::Path:
            return cell(row, 2);
        case CellLayout::Kind::Text:
            if (source.index == layout->duration_text && (state[row] & same_duration)) return cell(row, 1);
            return cell(row, 3 + source.index);
        case CellLayout::Kind::Filled:
            return filled[row * layout->filled_columns.size() + source.index] ? some_text
                                                                              : std::string_view();
        }
        return std::nullopt;
    }
    void add_cell(std::string_view text) {
        bytes += text;
        if (wide.empty()) {
            const size_t end = bytes.size() - starts.back();
            if (end <= UINT16_MAX) {
                ends.push_back(static_cast<uint16_t>(end));
                return;
            }
            widen();
        }
        wide.push_back(static_cast<uint32_t>(bytes.size()));
    }
    // Every end so far as an offset into `bytes`, for a row too long for 16-bit ends.
    void widen() {
        wide.reserve(chunk_rows * layout->cells_per_row());
        for (size_t i = 0; i < ends.size(); ++i)
            wide.push_back(starts[i / layout->cells_per_row()] + ends[i]);
        ends = {};
    }
    void add_row(sqlite3_stmt* q) {
        const RecordCells cells = RecordCells::read(q);
        starts.push_back(static_cast<uint32_t>(bytes.size()));
        // The path's file name is kept once, as the path's tail, where that reads it back exactly.
        const bool in_path = !cells.filename.empty() && cells.path.size() > cells.filename.size() &&
                             cells.path.ends_with(cells.filename) &&
                             cells.path[cells.path.size() - cells.filename.size() - 1] == '/' &&
                             cells.filename.find('/') == std::string_view::npos;
        state.push_back(in_path ? name_in_path : 0);
        add_cell(in_path ? std::string_view() : cells.filename);
        add_cell(cells.duration);
        add_cell(cells.path);
        // Cast to text by the query: text, or NULL (read as empty). The cell is looked up once for
        // its text and its length; its connection serves one thread at a time and takes no lock.
        const auto text_of = [&](int c) {
            sqlite3_value* cell = sqlite3_column_value(q, c);
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(cell));
            return text ? std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(cell)))
                        : std::string_view();
        };
        for (size_t i = 0; i < layout->text_columns.size(); ++i) {
            const std::string_view text = text_of(layout->text_columns[i]);
            const bool same = i == layout->duration_text && text == cells.duration;
            if (same) state.back() |= same_duration;
            add_cell(same ? std::string_view() : text);
        }
        for (const int c : layout->filled_columns) filled.push_back(text_of(c).empty() ? 0 : 1);
    }
    void add_gone() {
        starts.push_back(static_cast<uint32_t>(bytes.size()));
        state.push_back(gone_row);
        for (size_t c = 0; c < layout->cells_per_row(); ++c) add_cell({});
        filled.resize(filled.size() + layout->filled_columns.size(), 0);
    }
    // The record of the row, whose id is `id`, as the result keeps it: its metadata ranked it and is
    // not needed after.
    RecordCells record(size_t row, RowId id) const { return {id, name(row), cell(row, 1), cell(row, 2)}; }
};

// The rows `ids` (ascending) with `columns`, chunk_rows to a chunk and one row per id, so that
// row m of the ids is row m % chunk_rows of chunk m / chunk_rows.
std::vector<Chunk> read_cells(SQLite::Database& db, const std::string& columns, const std::vector<RowId>& ids,
                              const CellLayout& layout) {
    std::vector<Chunk> chunks;
    // Chunks hold rows of similar length: reserving what the last one took avoids the slack of a
    // growing buffer, which would cost as much memory as the text itself.
    size_t last_bytes = 0;
    const auto next_row = [&]() -> Chunk& {
        if (chunks.empty() || chunks.back().rows() == chunk_rows) {
            if (!chunks.empty()) last_bytes = chunks.back().bytes.size();
            Chunk& chunk = chunks.emplace_back();
            chunk.layout = &layout;
            chunk.state.reserve(chunk_rows);
            chunk.filled.reserve(chunk_rows * layout.filled_columns.size());
            chunk.starts.reserve(chunk_rows);
            chunk.ends.reserve(chunk_rows * layout.cells_per_row());
            chunk.bytes.reserve(last_bytes + last_bytes / 16);
        }
        return chunks.back();
    };
    size_t next = 0; // ids[next] is the next row to come
    for_each_raw_row_by_id(db, columns, ids, [&](sqlite3_stmt* q) {
        const RowId id = sqlite3_column_int64(q, 0);
        for (; next < ids.size() && ids[next] < id; ++next) next_row().add_gone();
        if (next == ids.size() || ids[next] != id) return; // not asked for
        ++next;
        next_row().add_row(q);
    });
    for (; next < ids.size(); ++next) next_row().add_gone();
    return chunks;
}

// Members per read below which splitting the read over connections costs more than it saves.
constexpr size_t rows_per_read = 16 * chunk_rows;

// The cells of the rows `ids` (ascending), read in pieces of whole chunks at once, each on its own
// connection.
std::vector<Chunk> read_members(ConnectionPool& pool, const std::string& columns,
                                const std::vector<RowId>& ids, const CellLayout& layout,
                                const TaskContext& ctx) {
    const auto threads = static_cast<size_t>(deep_threads());
    const size_t chunks = (ids.size() + chunk_rows - 1) / chunk_rows;
    const size_t per_piece =
        chunk_rows * std::max((chunks + threads - 1) / threads, rows_per_read / chunk_rows);
    const size_t pieces = (ids.size() + per_piece - 1) / per_piece;
    std::vector<std::vector<Chunk>> read(pieces);
    on_name_threads(
        pieces,
        [&](size_t i) {
            const auto from = ids.begin() + static_cast<std::ptrdiff_t>(i * per_piece);
            const std::vector<RowId> piece(
                from, from + static_cast<std::ptrdiff_t>(std::min(per_piece, ids.size() - i * per_piece)));
            auto conn = pool.acquire(ctx.stop);
            try {
                read[i] = read_cells(*conn, columns, piece, layout);
            } catch (const SQLite::Exception& e) {
                throw DbError(e);
            }
        },
        deep_threads());
    throw_if_stopped(ctx);
    std::vector<Chunk> out;
    out.reserve(chunks);
    for (auto& piece : read)
        for (Chunk& chunk : piece) out.push_back(std::move(chunk));
    return out;
}

} // namespace

// [SECTION] Groups and survivors

namespace {

// Group numbers in order of first appearance, one per row, and the size of each group.
struct RootGroups {
    std::vector<uint32_t> group_of;
    std::vector<uint32_t> group_size;
};

RootGroups group_by_root(const AllRoots& rows, const TaskContext& ctx) {
    const size_t total = rows.rows();
    RootGroups out;
    out.group_of.resize(total);
    std::vector<uint32_t>& group_of = out.group_of;
    std::vector<uint32_t>& group_size = out.group_size;
    // Open addressing over the rows that start a group: one allocation instead of a node per
    // root, and the hashes were found on the worker pool. A slot keeps part of its row's hash, so
    // only a likely match looks the row up.
    struct Slot {
        uint32_t row = 0; // 1 + the first row of a group; 0: empty
        uint32_t hash = 0;
    };
    const size_t capacity = std::bit_ceil(std::max<size_t>(16, total * 2));
    std::vector<Slot> slots(capacity);
    constexpr size_t prefetch_rows = 8;
    size_t i = 0;
    for (const Roots& range : rows.ranges) {
        for (size_t r = 0; r < range.rows(); ++r, ++i) {
            // The slots are read at random: the one a few rows ahead is fetched while this one is
            // looked up.
            if (r + prefetch_rows < range.rows())
                __builtin_prefetch(&slots[range.root_hashes[r + prefetch_rows] & (capacity - 1)]);
            const uint64_t hash = range.root_hashes[r];
            const auto high = static_cast<uint32_t>(hash >> 32);
            size_t at = hash & (capacity - 1);
            for (;; at = (at + 1) & (capacity - 1)) {
                if (slots[at].row == 0) {
                    slots[at] = {static_cast<uint32_t>(i + 1), high};
                    group_of[i] = static_cast<uint32_t>(group_size.size());
                    group_size.push_back(0);
                    break;
                }
                if (slots[at].hash != high) continue;
                const size_t j = slots[at].row - 1;
                const auto [other, row] = rows.at(j);
                if (other.root_hashes[row] == hash && other.root(row) == range.root(r)) {
                    group_of[i] = group_of[j];
                    break;
                }
            }
            ++group_size[group_of[i]];
            if ((i + 1) % 100 == 0) {
                throw_if_stopped(ctx);
                ctx.report(Progress{i + 1, total});
            }
        }
    }
    return out;
}

// The groups of two or more in order of first appearance. Their rows, the members, are numbered
// in row order, which is the order they are read in.
struct Members {
    std::vector<RowId> ids;      // the row id of each member, ascending
    std::vector<uint8_t> plain;  // whether the member's name is its root
    std::vector<size_t> first;   // group k holds order[first[k], first[k + 1])
    std::vector<uint32_t> order; // members, group after group, each group in row order
};

Members members_of(const AllRoots& rows, const RootGroups& groups) {
    const std::vector<uint32_t>& group_of = groups.group_of;
    const std::vector<uint32_t>& group_size = groups.group_size;
    constexpr uint32_t single = UINT32_MAX;
    Members out;
    std::vector<uint32_t> multi(group_size.size(), single); // the k of each group of two or more
    out.first.push_back(0);
    for (size_t g = 0; g < group_size.size(); ++g) {
        if (group_size[g] < 2) continue;
        multi[g] = static_cast<uint32_t>(out.first.size() - 1);
        out.first.push_back(out.first.back() + group_size[g]);
    }
    out.order.resize(out.first.back());
    out.ids.reserve(out.first.back());
    out.plain.reserve(out.first.back());
    std::vector<size_t> filled(out.first.begin(), out.first.end() - 1);
    size_t i = 0;
    for (const Roots& range : rows.ranges) {
        for (size_t r = 0; r < range.rows(); ++r, ++i) {
            const uint32_t k = multi[group_of[i]];
            if (k == single) continue;
            out.order[filled[k]++] = static_cast<uint32_t>(out.ids.size());
            out.ids.push_back(range.ids[r]);
            out.plain.push_back(range.plain[r]);
        }
    }
    return out;
}

// What becomes of each member.
enum class Fate : uint8_t { None, Kept, Marked };

// The groups ranked: group k's survivors, then its marked members, each in rank order, are
// order[first[k], first[k] + size[k]) with Members::first; a group left with fewer than two rows
// has none.
struct Ranking {
    std::vector<uint32_t> order;
    std::vector<uint32_t> size;
    std::vector<Fate> fate;      // per member
    std::vector<SharedText> why; // per marked member
};

// Each group on the worker pool: every member whose name is the root survives, else the
// best-ranked one. Ranking the two parts apart gives the order of ranking the whole group and then
// moving the survivors ahead (both sorts are stable), and a part of one member needs no ranking.
Ranking rank_groups(const Members& members, const std::vector<Chunk>& cells, const DeepOptions& options,
                    const std::vector<PreservationLogic>& rules, const TaskContext& ctx) {
    const auto chunk_of = [&](size_t m) -> const Chunk& { return cells[m / chunk_rows]; };
    const RuleCell cell = [&](size_t m, size_t r) { return chunk_of(m).rule_cell(m % chunk_rows, r); };
    const std::vector<size_t>& first = members.first;
    const RuleReasons rule_reasons(rules);
    Ranking out{std::vector<uint32_t>(members.order.size()), std::vector<uint32_t>(first.size() - 1, 0),
                std::vector<Fate>(members.ids.size(), Fate::None),
                std::vector<SharedText>(members.ids.size())};
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, first.size() - 1, 256), [&](const tbb::blocked_range<size_t>& range) {
            if (ctx.stop.stop_requested()) return;
            std::vector<size_t> plain, others;
            for (size_t k = range.begin(); k < range.end(); ++k) {
                plain.clear();
                others.clear();
                for (size_t at = first[k]; at < first[k + 1]; ++at) {
                    const uint32_t m = members.order[at];
                    if (chunk_of(m).gone(m % chunk_rows)) continue;
                    (members.plain[m] ? plain : others).push_back(m);
                }
                if (plain.size() + others.size() < 2) continue; // rows deleted since left no group
                rank_items(plain, rules, cell);
                rank_items(others, rules, cell);
                size_t at = first[k];
                for (size_t m : plain) {
                    out.order[at++] = static_cast<uint32_t>(m);
                    out.fate[m] = Fate::Kept;
                }
                // One text for all the variants of a group; without a root-named member the
                // best-ranked one stays, and each other member goes for the first rule it lost on.
                SharedText variant;
                if (!plain.empty() && !others.empty()) {
                    const std::string_view name = chunk_of(plain[0]).name(plain[0] % chunk_rows);
                    variant =
                        share_text("Variant of '" +
                                   std::string(options.ignore_extension ? file_stem(name) : name) + "'");
                }
                for (size_t i = 0; i < others.size(); ++i) {
                    const size_t m = others[i];
                    out.order[at++] = static_cast<uint32_t>(m);
                    if (plain.empty() && i == 0) {
                        out.fate[m] = Fate::Kept;
                        continue;
                    }
                    out.fate[m] = Fate::Marked;
                    out.why[m] =
                        variant ? variant : rule_reasons.of(deciding_rule(others[0], m, rules, cell));
                }
                out.size[k] = static_cast<uint32_t>(at - first[k]);
            }
        });
    throw_if_stopped(ctx);
    return out;
}

// The stage's result: the groups in order of first appearance, their marks and survivors as
// compact rows in member order, which is row order. Each chunk's cells go once its rows are copied.
StageResult collect(const Members& members, Ranking&& ranking, std::vector<Chunk>&& cells) {
    StageResult result;
    result.grouping = true;
    result.match = "Filename root";
    const auto count = [&](Fate fate) {
        return static_cast<size_t>(std::count(ranking.fate.begin(), ranking.fate.end(), fate));
    };
    auto marked = std::make_shared<RecordRows>();
    auto kept = std::make_shared<RecordRows>();
    auto reasons = std::make_shared<std::vector<SharedText>>();
    marked->reserve(count(Fate::Marked));
    reasons->reserve(count(Fate::Marked));
    kept->reserve(count(Fate::Kept));
    for (size_t c = 0; c < cells.size(); ++c) {
        const Chunk chunk = std::move(cells[c]);
        for (size_t row = 0; row < chunk.rows(); ++row) {
            const size_t m = c * chunk_rows + row;
            if (ranking.fate[m] == Fate::Marked) {
                marked->add(chunk.record(row, members.ids[m]));
                reasons->push_back(std::move(ranking.why[m]));
            } else if (ranking.fate[m] == Fate::Kept) {
                kept->add(chunk.record(row, members.ids[m]));
            }
        }
    }
    // The groups' lists only once the cells are gone: a list per group costs as much as a tenth of them.
    result.groups.reserve(ranking.size.size() -
                          static_cast<size_t>(std::count(ranking.size.begin(), ranking.size.end(), 0)));
    for (size_t k = 0; k < ranking.size.size(); ++k) {
        if (ranking.size[k] == 0) continue;
        const auto from = ranking.order.begin() + static_cast<std::ptrdiff_t>(members.first[k]);
        std::vector<RowId>& ids = result.groups.emplace_back();
        ids.reserve(ranking.size[k]);
        for (auto m = from; m != from + ranking.size[k]; ++m) ids.push_back(members.ids[*m]);
    }
    result.rows = std::move(marked);
    result.rows_reasons = std::move(reasons);
    result.kept_rows = std::move(kept);
    return result;
}

// The rows of `database` grouped by root and ranked, as run_deep describes.
StageResult find_groups(const Database& database, const DeepOptions& options,
                        const std::vector<PreservationLogic>& rules, const std::set<std::string>& columns,
                        const TaskContext& ctx) {
    const std::string read = hashset_to_query_string(columns);
    // The query lists the columns in the set's order, which is the order of the shared names.
    const ColumnNames names =
        std::make_shared<const std::vector<std::string>>(columns.begin(), columns.end());
    ConnectionPool& pool = *database.pool;
    {
        // Prepared before anything is read, so a column the library lacks fails the stage at once.
        auto conn = pool.acquire(ctx.stop);
        const RawStatement check(conn->getHandle(), "SELECT " + read + " FROM wavlibmetadata");
    }
    Members members;
    uint64_t table_rows = 0;
    {
        const AllRoots rows = read_roots(pool, database.expected_rows, options.ignore_extension, ctx);
        table_rows = rows.start.back();
        ctx.say("Organizing Results");
        ctx.say("Processing Records");
        const RootGroups groups = group_by_root(rows, ctx);
        ctx.say("Finishing up");
        members = members_of(rows, groups);
    }
    const CellLayout layout(names, rules);
    std::vector<Chunk> cells = read_members(pool, read, members.ids, layout, ctx);
    Ranking ranking = rank_groups(members, cells, options, rules, ctx);
    StageResult result = collect(members, std::move(ranking), std::move(cells));
    result.table_rows = table_rows;
    return result;
}

} // namespace

StageResult run_deep(const Database& database, const DeepOptions& options,
                     const std::vector<PreservationLogic>& rules, const std::set<std::string>& columns,
                     const TaskContext& ctx) {
    ctx.say("Gathering Duplicates with Similar Filenames");
    StageResult result;
    // The ranking and the records run on the stage's threads too, not on every core.
    tbb::task_arena arena(deep_threads());
    arena.execute([&] { result = find_groups(database, options, rules, columns, ctx); });
    return_freed_memory();
    ctx.say("Found " + std::to_string(result.marks()) + " duplicate records");
    return result;
}

StageResult DeepOptions::run(const Database& database, const StageInputs& in, const TaskContext& ctx) const {
    return run_deep(database, *this, in.rules, in.columns, ctx);
}

bool DeepOptions::decode(SettingsReader& reader, const nlohmann::json& record) {
    return reader.field(record, "enabled", enabled) &&
           reader.field(record, "ignore_extension", ignore_extension);
}

nlohmann::ordered_json Deep::encode() const {
    return {{"enabled", options.enabled}, {"ignore_extension", options.ignore_extension}};
}

} // namespace quill
