// The Deep stage's work: file-name roots, grouping and the survivors of each group.
//
// Index of this file:
// [SECTION] File names and their roots
// [SECTION] Reading and converting the rows
// [SECTION] Groups and survivors
#define PCRE2_CODE_UNIT_WIDTH 8
#include "duplicates/deep.h"

#include "duplicates/ranking.h"
#include "lib/log.h"
#include "lib/records.h"

#include <SQLiteCpp/Statement.h>
#include <pcre2.h>
#include <sqlite3.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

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

// A shortest non-empty base, then any number of ".<digits>" (any Unicode decimal digit) or ".M".
// "$" only at the very end, so a stem ending in a line break does not match; invalid UTF-8 does
// not match either, instead of failing.
constexpr const char* filename_regex_text = R"(^(?P<base>.+?)(?:\.(?:\d+|M))*$)";

struct CompiledPattern {
    pcre2_code* code = nullptr;
    uint32_t base_group = 0;

    CompiledPattern() {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(filename_regex_text), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error,
                             &offset, nullptr);
        if (!code) throw std::logic_error("the file-name pattern does not compile");
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // without JIT the interpreter runs it
        base_group = static_cast<uint32_t>(
            pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>("base")));
    }
    ~CompiledPattern() { pcre2_code_free(code); }
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;
};

// Compiled on first use; a function-local static, so concurrent first uses see one pattern.
const CompiledPattern& filename_regex() {
    static const CompiledPattern pattern;
    return pattern;
}

// Each worker thread matches with match data of its own; the compiled pattern is shared.
struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(filename_regex().code, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
};

// The pattern's base of `stem`, or nothing when it does not match.
std::optional<std::string_view> base_of(std::string_view stem) {
    if (stem.empty()) return std::nullopt;
    thread_local MatchData match;
    const CompiledPattern& pattern = filename_regex();
    const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(stem.data()), stem.size(), 0, 0,
                               match.data, nullptr);
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    const PCRE2_SIZE begin = ovector[2 * pattern.base_group], end = ovector[2 * pattern.base_group + 1];
    return stem.substr(begin, end - begin);
}

} // namespace

std::string get_root_filename(std::string_view filename, bool ignore_extension) {
    const std::string_view stem = file_stem(filename);
    std::string root;
    if (const auto base = base_of(stem)) {
        root = *base;
    } else {
        root = stem;
        log::info(std::string(filename) + " Did not match Regex");
    }
    if (ignore_extension) return root;
    root += '.';
    root += file_extension(filename);
    return root;
}

// [SECTION] Reading and converting the rows

namespace {

// Rows per piece of work handed to the worker pool: large enough that handing over costs nothing,
// small enough that a stop is seen within a fraction of a second.
constexpr size_t chunk_rows = 2048;

struct Chunk {
    std::vector<FileRecord> records;
    std::vector<std::string> roots; // parallel to records
};

[[noreturn]] void stopped() {
    throw DbError("interrupted", SQLITE_INTERRUPT);
}

// Every row of `query` as a record and its root, in row order. The statement is stepped on one
// thread while earlier rows are converted on the others.
void read_rows(const Database& database, const std::string& query, const std::set<std::string>& columns,
               bool ignore_extension, const TaskContext& ctx, std::vector<FileRecord>& records,
               std::vector<std::string>& roots) {
    try {
        auto conn = database.pool->acquire(ctx.stop);
        SQLite::Statement q(*conn, query);
        const MetadataReader reader(q, columns);
        bool done = false;
        tbb::parallel_pipeline(
            2 * std::max(1u, std::thread::hardware_concurrency()),
            tbb::make_filter<void, std::shared_ptr<Chunk>>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& fc) -> std::shared_ptr<Chunk> {
                    if (done || ctx.stop.stop_requested()) {
                        fc.stop();
                        return nullptr;
                    }
                    auto chunk = std::make_shared<Chunk>();
                    chunk->records.reserve(chunk_rows);
                    while (chunk->records.size() < chunk_rows && q.executeStep()) {
                        FileRecord r = FileRecord::from_row(q);
                        r.metadata = reader.read(q);
                        chunk->records.push_back(std::move(r));
                    }
                    if (chunk->records.size() < chunk_rows) {
                        done = true;
                        ctx.say("Organizing Results"); // every row is read; the last ones convert
                    }
                    return chunk;
                }) &
                tbb::make_filter<std::shared_ptr<Chunk>, std::shared_ptr<Chunk>>(
                    tbb::filter_mode::parallel,
                    [&](std::shared_ptr<Chunk> chunk) {
                        if (ctx.stop.stop_requested()) return chunk;
                        chunk->roots.reserve(chunk->records.size());
                        for (const auto& r : chunk->records)
                            chunk->roots.push_back(get_root_filename(*r.filename, ignore_extension));
                        return chunk;
                    }) &
                tbb::make_filter<std::shared_ptr<Chunk>, void>(
                    tbb::filter_mode::serial_in_order, [&](std::shared_ptr<Chunk> chunk) {
                        std::move(chunk->records.begin(), chunk->records.end(), std::back_inserter(records));
                        std::move(chunk->roots.begin(), chunk->roots.end(), std::back_inserter(roots));
                    }));
    } catch (const SQLite::Exception& e) {
        throw DbError(e);
    }
    if (ctx.stop.stop_requested()) stopped();
}

} // namespace

// [SECTION] Groups and survivors

StageResult run_deep(const Database& database, const DeepOptions& options,
                     const std::vector<PreservationLogic>& rules, const std::set<std::string>& columns,
                     const TaskContext& ctx) {
    ctx.say("Gathering Duplicates with Similar Filenames");
    const std::string query = "SELECT " + hashset_to_query_string(columns) + " FROM wavlibmetadata";
    std::vector<FileRecord> records;
    std::vector<std::string> roots;
    read_rows(database, query, columns, options.ignore_extension, ctx, records, roots);

    ctx.say("Processing Records");
    const size_t total = records.size();
    // Group numbers in order of first appearance; members of a group keep row order.
    std::vector<uint32_t> group_of(total);
    std::vector<uint32_t> group_size;
    {
        std::unordered_map<std::string_view, uint32_t> by_root;
        by_root.reserve(total);
        for (size_t i = 0; i < total; ++i) {
            const auto [it, added] = by_root.try_emplace(roots[i], static_cast<uint32_t>(group_size.size()));
            if (added) group_size.push_back(0);
            group_of[i] = it->second;
            ++group_size[it->second];
            if ((i + 1) % 100 == 0) {
                if (ctx.stop.stop_requested()) stopped();
                ctx.report(Progress{i + 1, total});
            }
        }
    }
    ctx.say("Finishing up");

    // The members of the groups of two or more, group after group.
    std::vector<size_t> first(group_size.size() + 1, 0);
    for (size_t g = 0; g < group_size.size(); ++g)
        first[g + 1] = first[g] + (group_size[g] > 1 ? group_size[g] : 0);
    std::vector<uint32_t> members(first.back());
    {
        std::vector<size_t> filled(first.begin(), first.end() - 1);
        for (size_t i = 0; i < total; ++i)
            if (group_size[group_of[i]] > 1) members[filled[group_of[i]]++] = static_cast<uint32_t>(i);
    }
    group_of = {};
    std::vector<uint32_t> multi; // groups of two or more
    for (size_t g = 0; g < group_size.size(); ++g)
        if (group_size[g] > 1) multi.push_back(static_cast<uint32_t>(g));

    // Each group ranked on the worker pool: every member whose name is the root survives, else
    // the best-ranked one; survivors first, then the marked members, each in rank order.
    struct Ranked {
        std::vector<FileRecord> members;
        size_t survivors = 0;
    };
    std::vector<Ranked> ranked(multi.size());
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, multi.size(), 256), [&](const tbb::blocked_range<size_t>& range) {
            if (ctx.stop.stop_requested()) return;
            for (size_t k = range.begin(); k < range.end(); ++k) {
                const uint32_t g = multi[k];
                const std::string& root = roots[members[first[g]]];
                Ranked& out = ranked[k];
                for (size_t m = first[g]; m < first[g + 1]; ++m)
                    out.members.push_back(std::move(records[members[m]]));
                sort_vec(out.members, rules);
                const auto is_root = [&](const FileRecord& r) {
                    return (options.ignore_extension ? file_stem(*r.filename)
                                                     : std::string_view(*r.filename)) == root;
                };
                const auto plain = std::stable_partition(out.members.begin(), out.members.end(), is_root);
                out.survivors = std::max<size_t>(1, static_cast<size_t>(plain - out.members.begin()));
            }
        });
    if (ctx.stop.stop_requested()) stopped();
    records = {};
    roots = {};

    StageResult result;
    result.grouping = true;
    result.groups.reserve(ranked.size());
    for (Ranked& group : ranked) {
        std::vector<uint64_t> ids;
        ids.reserve(group.members.size());
        for (const auto& r : group.members) ids.push_back(r.id);
        result.groups.push_back(std::move(ids));
        for (size_t m = group.survivors; m < group.members.size(); ++m)
            result.records.insert(std::move(group.members[m]));
        group = {};
    }
    ctx.say("Found " + std::to_string(result.records.size()) + " duplicate records");
    return result;
}

} // namespace quill
