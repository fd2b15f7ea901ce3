// The Deep stage's work: file-name roots, grouping and the survivors of each group.
//
// Index of this file:
// [SECTION] File names and their roots
// [SECTION] Reading and converting the rows
// [SECTION] Groups and survivors
#define PCRE2_CODE_UNIT_WIDTH 8
#include "duplicates/stages/deep.h"

#include "duplicates/rules/ranking.h"
#include "lib/log.h"
#include "lib/records.h"
#include "lib/statement.h"

#include <SQLiteCpp/Statement.h>
#include <pcre2.h>
#include <sqlite3.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quill {

// [SECTION] File names and their roots

std::string_view file_stem(std::string_view filename) {
    const size_t slash = filename.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string_view file_extension(std::string_view filename) {
    const size_t slash = filename.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot + 1);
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

// Appends the root of `filename` to `out`.
void append_root(std::string& out, std::string_view filename, bool ignore_extension) {
    const std::string_view stem = file_stem(filename);
    if (const auto base = base_of(stem)) {
        out += *base;
    } else {
        out += stem;
        log::info(std::string(filename) + " Did not match Regex");
    }
    if (ignore_extension) return;
    out += '.';
    out += file_extension(filename);
}

} // namespace

std::string get_root_filename(std::string_view filename, bool ignore_extension) {
    std::string root;
    append_root(root, filename, ignore_extension);
    return root;
}

// [SECTION] Reading and converting the rows

namespace {

// Rows per piece of work handed to the worker pool: large enough that handing over costs nothing,
// small enough that a stop is seen within a fraction of a second.
constexpr size_t chunk_rows = 2048;

// Rows as read, kept as bytes: a record is built only for rows that end up in a group, so a
// library of a million rows costs about its text, not a million records.
struct Chunk {
    size_t cells_per_row = 0;   // file name, duration, path, then every metadata column
    std::vector<RowId> ids;     // row ids, checked as records check them
    std::string bytes;          // every cell of every row, back to back
    std::vector<uint32_t> ends; // end of each cell in `bytes`
    std::string roots;          // the root of each row, back to back
    std::vector<uint32_t> root_ends;
    std::vector<uint64_t> root_hashes; // found with the roots, on the worker pool

    size_t rows() const { return ids.size(); }
    std::string_view cell(size_t row, size_t column) const {
        const size_t i = row * cells_per_row + column;
        const uint32_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
    std::string_view root(size_t row) const {
        const uint32_t begin = row == 0 ? 0 : root_ends[row - 1];
        return std::string_view(roots).substr(begin, root_ends[row] - begin);
    }
    void add_cell(std::string_view text) {
        bytes += text;
        ends.push_back(static_cast<uint32_t>(bytes.size()));
    }
    FileRecord record(size_t row, const ColumnNames& names) const {
        std::vector<std::string_view> values(names->size());
        for (size_t c = 0; c < values.size(); ++c) values[c] = cell(row, 3 + c);
        return FileRecord::from_cells(RecordCells{ids[row], cell(row, 0), cell(row, 1), cell(row, 2)},
                                      Metadata(names, values));
    }
    // The record without metadata, as a review shows a member that stays.
    FileRecord bare(size_t row) const {
        return FileRecord::from_cells(RecordCells{ids[row], cell(row, 0), cell(row, 1), cell(row, 2)});
    }
};

// Every row of `query` with its root, in row order, chunk after chunk: the statement is stepped
// on one thread while the roots of earlier rows are found on the others.
std::vector<std::shared_ptr<Chunk>> read_rows(const Database& database, const std::string& query,
                                              size_t metadata_columns, bool ignore_extension,
                                              const TaskContext& ctx) {
    std::vector<std::shared_ptr<Chunk>> chunks;
    try {
        auto conn = database.pool->acquire(ctx.stop);
        RawStatement q(conn->getHandle(), query);
        const size_t cells_per_row = 3 + metadata_columns;
        bool done = false;
        // Chunks hold rows of similar length: reserving what the last one took avoids the slack of
        // a growing buffer, which would cost as much memory as the text itself.
        size_t last_bytes = 0;
        tbb::parallel_pipeline(
            2 * std::max<size_t>(1, std::thread::hardware_concurrency()),
            tbb::make_filter<void, std::shared_ptr<Chunk>>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& fc) -> std::shared_ptr<Chunk> {
                    if (done || ctx.stop.stop_requested()) {
                        fc.stop();
                        return nullptr;
                    }
                    auto chunk = std::make_shared<Chunk>();
                    chunk->cells_per_row = cells_per_row;
                    chunk->ids.reserve(chunk_rows);
                    chunk->ends.reserve(chunk_rows * cells_per_row);
                    chunk->bytes.reserve(last_bytes + last_bytes / 16);
                    while (chunk->rows() < chunk_rows && q.step()) {
                        const RecordCells cells = RecordCells::read(q.get());
                        chunk->ids.push_back(cells.id);
                        chunk->add_cell(cells.filename);
                        chunk->add_cell(cells.duration);
                        chunk->add_cell(cells.path);
                        // Cast to text by the query: text, or NULL (read as empty).
                        for (int c = 4; c < static_cast<int>(cells_per_row) + 1; ++c) {
                            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), c));
                            chunk->add_cell(
                                text ? std::string_view(text,
                                                        static_cast<size_t>(sqlite3_column_bytes(q.get(), c)))
                                     : std::string_view());
                        }
                    }
                    last_bytes = chunk->bytes.size();
                    if (chunk->rows() < chunk_rows) {
                        done = true;
                        ctx.say("Organizing Results"); // every row is read; the last ones convert
                    }
                    return chunk;
                }) &
                tbb::make_filter<std::shared_ptr<Chunk>, std::shared_ptr<Chunk>>(
                    tbb::filter_mode::parallel,
                    [&](std::shared_ptr<Chunk> chunk) {
                        if (ctx.stop.stop_requested()) return chunk;
                        size_t names = 0; // a root is at most its file name and a "."
                        for (size_t r = 0; r < chunk->rows(); ++r) names += chunk->cell(r, 0).size() + 1;
                        chunk->roots.reserve(names);
                        chunk->root_ends.reserve(chunk->rows());
                        chunk->root_hashes.reserve(chunk->rows());
                        for (size_t r = 0; r < chunk->rows(); ++r) {
                            append_root(chunk->roots, chunk->cell(r, 0), ignore_extension);
                            chunk->root_ends.push_back(static_cast<uint32_t>(chunk->roots.size()));
                            chunk->root_hashes.push_back(std::hash<std::string_view>{}(chunk->root(r)));
                        }
                        return chunk;
                    }) &
                tbb::make_filter<std::shared_ptr<Chunk>, void>(
                    tbb::filter_mode::serial_in_order,
                    [&](std::shared_ptr<Chunk> chunk) { chunks.push_back(std::move(chunk)); }));
    } catch (const SQLite::Exception& e) {
        throw DbError(e);
    }
    throw_if_stopped(ctx);
    return chunks;
}

} // namespace

// [SECTION] Groups and survivors

namespace {

// The rows read, chunk after chunk. Every chunk but the last is full, so row i is row
// i % chunk_rows of chunk i / chunk_rows.
struct Rows {
    std::vector<std::shared_ptr<Chunk>> chunks;
    size_t total = 0;

    explicit Rows(std::vector<std::shared_ptr<Chunk>> read) : chunks(std::move(read)) {
        for (const auto& chunk : chunks) total += chunk->rows();
    }
    const Chunk& chunk_of(size_t i) const { return *chunks[i / chunk_rows]; }
};

// Group numbers in order of first appearance, one per row, and the size of each group.
struct RootGroups {
    std::vector<uint32_t> group_of;
    std::vector<uint32_t> group_size;
};

RootGroups group_by_root(const Rows& rows, const TaskContext& ctx) {
    const size_t total = rows.total;
    RootGroups out;
    out.group_of.resize(total);
    std::vector<uint32_t>& group_of = out.group_of;
    std::vector<uint32_t>& group_size = out.group_size;
    // Open addressing over the rows that start a group: one allocation instead of a node per
    // root, and the hashes were found on the worker pool.
    const size_t capacity = std::bit_ceil(std::max<size_t>(16, total * 2));
    std::vector<uint32_t> slots(capacity, 0); // 1 + the first row of a group; 0: empty
    for (size_t i = 0; i < total; ++i) {
        const Chunk& chunk = rows.chunk_of(i);
        const size_t row = i % chunk_rows;
        const uint64_t hash = chunk.root_hashes[row];
        const std::string_view root = chunk.root(row);
        size_t at = hash & (capacity - 1);
        for (;; at = (at + 1) & (capacity - 1)) {
            if (slots[at] == 0) {
                slots[at] = static_cast<uint32_t>(i + 1);
                group_of[i] = static_cast<uint32_t>(group_size.size());
                group_size.push_back(0);
                break;
            }
            const size_t j = slots[at] - 1;
            const Chunk& other = rows.chunk_of(j);
            if (other.root_hashes[j % chunk_rows] == hash && other.root(j % chunk_rows) == root) {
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
    return out;
}

// The members of the groups of two or more, group after group, each group in row order.
struct Members {
    std::vector<size_t> first;   // members of group g: members[first[g], first[g + 1])
    std::vector<uint32_t> rows;  // row numbers
    std::vector<uint32_t> multi; // the groups of two or more
};

Members members_of(const RootGroups& groups) {
    const std::vector<uint32_t>& group_of = groups.group_of;
    const std::vector<uint32_t>& group_size = groups.group_size;
    Members out;
    out.first.assign(group_size.size() + 1, 0);
    for (size_t g = 0; g < group_size.size(); ++g)
        out.first[g + 1] = out.first[g] + (group_size[g] > 1 ? group_size[g] : 0);
    out.rows.resize(out.first.back());
    std::vector<size_t> filled(out.first.begin(), out.first.end() - 1);
    for (size_t i = 0; i < group_of.size(); ++i)
        if (group_size[group_of[i]] > 1) out.rows[filled[group_of[i]]++] = static_cast<uint32_t>(i);
    for (size_t g = 0; g < group_size.size(); ++g)
        if (group_size[g] > 1) out.multi.push_back(static_cast<uint32_t>(g));
    return out;
}

// One group ranked: its survivors, then its marked members, each in rank order.
struct Ranked {
    std::vector<RowId> ids;
    std::vector<FileRecord> kept; // without metadata
    std::vector<FileRecord> marked;
    std::vector<SharedText> reasons; // parallel to marked
};

// Each group on the worker pool: every member whose name is the root survives, else the
// best-ranked one. Ranking the two parts apart gives the order of ranking the whole group and then
// moving the survivors ahead (both sorts are stable), and a part of one member needs no ranking.
std::vector<Ranked> rank_groups(const Rows& rows, const Members& members, const ColumnNames& names,
                                const DeepOptions& options, const std::vector<PreservationLogic>& rules,
                                const TaskContext& ctx) {
    const auto chunk_of = [&](size_t i) -> const Chunk& { return rows.chunk_of(i); };
    const std::vector<size_t>& first = members.first;
    const RuleReasons rule_reasons(rules);
    std::vector<Ranked> ranked(members.multi.size());
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, members.multi.size(), 256),
        [&](const tbb::blocked_range<size_t>& range) {
            if (ctx.stop.stop_requested()) return;
            std::vector<size_t> plain, others;
            std::vector<FileRecord> part;
            for (size_t k = range.begin(); k < range.end(); ++k) {
                const uint32_t g = members.multi[k];
                const size_t lead = members.rows[first[g]];
                const std::string_view root = chunk_of(lead).root(lead % chunk_rows);
                plain.clear();
                others.clear();
                for (size_t m = first[g]; m < first[g + 1]; ++m) {
                    const size_t row = members.rows[m];
                    const std::string_view name = chunk_of(row).cell(row % chunk_rows, 0);
                    ((options.ignore_extension ? file_stem(name) : name) == root ? plain : others)
                        .push_back(row);
                }
                const auto records_of = [&](const std::vector<size_t>& of) {
                    part.clear();
                    for (size_t i : of) part.push_back(chunk_of(i).record(i % chunk_rows, names));
                    sort_vec(part, rules);
                };
                Ranked& out = ranked[k];
                out.ids.reserve(first[g + 1] - first[g]);
                if (plain.size() == 1) {
                    out.ids.push_back(chunk_of(plain[0]).ids[plain[0] % chunk_rows]);
                    out.kept.push_back(chunk_of(plain[0]).bare(plain[0] % chunk_rows));
                } else if (plain.size() > 1) {
                    records_of(plain);
                    for (auto& r : part) {
                        out.ids.push_back(r.id);
                        r.metadata = {};
                        out.kept.push_back(std::move(r));
                    }
                }
                records_of(others);
                // One text for all the variants of a group; without a root-named member the
                // best-ranked one stays, and each other member goes for the first rule it lost on.
                const SharedText variant = plain.empty() || part.empty()
                                               ? nullptr
                                               : share_text("Variant of '" + std::string(root) + "'");
                for (auto& r : part) out.ids.push_back(r.id);
                for (size_t i = plain.empty() ? 1 : 0; i < part.size(); ++i) {
                    out.reasons.push_back(
                        variant ? variant : rule_reasons.of(deciding_rule(part.front(), part[i], rules)));
                    out.marked.push_back(std::move(part[i]));
                }
                if (plain.empty()) {
                    part.front().metadata = {};
                    out.kept.push_back(std::move(part.front()));
                }
            }
        });
    throw_if_stopped(ctx);
    return ranked;
}

// The stage's result: the groups in order of first appearance, their marks and survivors.
StageResult collect(std::vector<Ranked> ranked) {
    StageResult result;
    result.grouping = true;
    result.match = "Filename root";
    size_t marked = 0, kept = 0;
    for (const Ranked& group : ranked) {
        marked += group.marked.size();
        kept += group.kept.size();
    }
    result.records.reserve(marked);
    result.reasons.reserve(marked);
    result.kept.reserve(kept);
    result.groups.reserve(ranked.size());
    for (Ranked& group : ranked) {
        result.groups.push_back(std::move(group.ids));
        for (size_t i = 0; i < group.marked.size(); ++i) {
            result.reasons.emplace(group.marked[i].id, std::move(group.reasons[i]));
            result.records.insert(std::move(group.marked[i]));
        }
        for (auto& r : group.kept) result.kept.insert(std::move(r));
    }
    release_in_background(std::make_shared<std::vector<Ranked>>(std::move(ranked)));
    return result;
}

} // namespace

StageResult run_deep(const Database& database, const DeepOptions& options,
                     const std::vector<PreservationLogic>& rules, const std::set<std::string>& columns,
                     const TaskContext& ctx) {
    ctx.say("Gathering Duplicates with Similar Filenames");
    const std::string query = "SELECT " + hashset_to_query_string(columns) + " FROM wavlibmetadata";
    // The query lists the columns in the set's order, which is the order of the shared names.
    const ColumnNames names =
        std::make_shared<const std::vector<std::string>>(columns.begin(), columns.end());
    Rows rows(read_rows(database, query, names->size(), options.ignore_extension, ctx));

    ctx.say("Processing Records");
    Members members;
    {
        const RootGroups groups = group_by_root(rows, ctx);
        ctx.say("Finishing up");
        members = members_of(groups);
    }
    std::vector<Ranked> ranked = rank_groups(rows, members, names, options, rules, ctx);
    rows.chunks = {};

    StageResult result = collect(std::move(ranked));
    ctx.say("Found " + std::to_string(result.records.size()) + " duplicate records");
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
