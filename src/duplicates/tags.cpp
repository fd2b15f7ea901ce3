// The Tags stage: its tag lists and its search.
//
// [SECTION] Tag lists
// [SECTION] Reading the names
// [SECTION] Matching
// [SECTION] run_tags
#include "duplicates/tags.h"

#include "lib/log.h"
#include "lib/records.h"
#include "lib/text.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <tbb/parallel_for.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace quill {

// [SECTION] Tag lists

// Neither list is sorted: they keep this order until the user first adds a tag.

const std::vector<std::string>& default_tags() {
    static const std::vector<std::string> tags{
        "-1eqa_",    "-6030_", "-7eqa_",    "-A2sA_",    "-A44m_",   "-A44s_", "-Alt7S_",  "-ASMA_",
        "-AVrP_",    "-AVrT_", "-AVSt_",    "-DEC4_",    "-Delays_", "-Dn_",   "-DUPL_",   "-DVerb_",
        "-GAIN_",    "-M2DN_", "-NORM_",    "-NYCT_",    "-PiSh_",   "-PnT2_", "-PnTPro_", "-ProQ2_",
        "-PSh_",     "-RVRS_", "-RX7Cnct_", "-spce_",    "-TCEX_",   "-TiSh_", "-TmShft_", "-VariFi_",
        "-VlhllVV_", "-VSPD_", "-VitmnMn_", "-VtmnStr_", "-X2mA_",   "-X2sA_", "-XForm_",  "-Z2N5_",
        "-Z2S5_",    "-Z4n2_", "-ZXN5_",
    };
    return tags;
}

const std::vector<std::string>& kestrel_tags() {
    static const std::vector<std::string> tags{
        "-1eqa_",    "-6030_",    "-7eqa_",    "-A2sA_", "-A44m_",    "-A44s_",   "-Alt7S_",
        "-ASMA_",    "-AVrP_",    "-AVrT_",    "-AVSt_", "-DEC4_",    "-Delays_", "-Dn_",
        "-DUPL_",    "-DVerb_",   "-GAIN_",    "-M2DN_", "-NORM_",    "-NYCT_",   "-PiSh_",
        "-PnT2_",    "-PnTPro_",  "-ProQ2_",   "-PSh_",  "-Reverse_", "-RVRS_",   "-RING_",
        "-RX7Cnct_", "-spce_",    "-TCEX_",    "-TiSh_", "-TmShft_",  "-VariFi_", "-VlhllVV_",
        "-VSPD_",    "-VitmnMn_", "-VtmnStr_", "-X2mA_", "-X2sA_",    "-XForm_",  "-Z2N5_",
        "-Z2S5_",    "-Z4n2_",    "-ZXN5_",    ".new.",  ".aif.",     ".mp3.",    ".wav.",
    };
    return tags;
}

// [SECTION] Reading the names

namespace {

// The file names of one row-id range, ASCII-lowered, each followed by a NUL.
struct NameChunk {
    std::string text;
    std::vector<size_t> starts; // where each name begins in `text`
    std::vector<uint64_t> ids;  // row id of each name
};

using StatementPtr = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// A statement on `db` stepped by hand: the name scan reads a million rows, and SQLiteCpp's
// column objects cost a reference count each.
StatementPtr prepare(SQLite::Database& db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db.getHandle(), sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        throw DbError(sqlite3_errmsg(db.getHandle()), sqlite3_extended_errcode(db.getHandle()));
    return StatementPtr(stmt, &sqlite3_finalize);
}

[[noreturn]] void fail_step(SQLite::Database& db) {
    throw DbError(sqlite3_errmsg(db.getHandle()), sqlite3_extended_errcode(db.getHandle()));
}

// Smallest and largest row id; nothing for an empty table.
std::optional<std::pair<int64_t, int64_t>> rowid_bounds(ConnectionPool& pool, std::stop_token stop) {
    auto conn = pool.acquire(std::move(stop));
    auto q = prepare(*conn, "SELECT min(rowid), max(rowid) FROM wavlibmetadata");
    if (sqlite3_step(q.get()) != SQLITE_ROW) fail_step(*conn);
    if (sqlite3_column_type(q.get(), 0) == SQLITE_NULL) return std::nullopt;
    return std::pair{sqlite3_column_int64(q.get(), 0), sqlite3_column_int64(q.get(), 1)};
}

NameChunk read_names(ConnectionPool& pool, int64_t first, int64_t last, std::stop_token stop) {
    NameChunk chunk;
    auto conn = pool.acquire(std::move(stop));
    auto q = prepare(*conn, "SELECT rowid, filename FROM wavlibmetadata WHERE rowid BETWEEN ? AND ?");
    sqlite3_bind_int64(q.get(), 1, first);
    sqlite3_bind_int64(q.get(), 2, last);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
        if (sqlite3_column_type(q.get(), 1) == SQLITE_NULL) continue; // LIKE never matches NULL
        // Numbers read as their text, as LIKE reads them.
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 1));
        const auto bytes = static_cast<size_t>(sqlite3_column_bytes(q.get(), 1));
        chunk.starts.push_back(chunk.text.size());
        chunk.ids.push_back(static_cast<uint64_t>(sqlite3_column_int64(q.get(), 0)));
        const size_t at = chunk.text.size();
        chunk.text.resize(at + bytes + 1);
        char* out = chunk.text.data() + at;
        for (size_t i = 0; i < bytes; ++i) {
            const char c = name[i];
            out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        out[bytes] = '\0';
    }
    if (rc != SQLITE_DONE) fail_step(*conn);
    return chunk;
}

// Threads for the range queries and the tag jobs: no more than there are jobs in flight, and no
// more than the machine runs at once (the runtime warns on standard error when asked for more).
int arena_size() {
    return std::min(static_cast<int>(tags_in_flight), tbb::info::default_concurrency());
}

// Rows per range below which splitting the scan costs more than it saves.
constexpr int64_t rows_per_range = 32768;

// Every file name of the table, read by up to tags_in_flight range queries at once, each on its
// own pooled connection so both cores scan.
std::vector<NameChunk> read_all_names(ConnectionPool& pool, std::stop_token stop) {
    const auto bounds = rowid_bounds(pool, stop);
    if (!bounds) return {};
    const auto [low, high] = *bounds;
    // Unsigned arithmetic: row ids may span the whole 64-bit range (C++20 wraps the conversions).
    const uint64_t width = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    const uint64_t ranges = std::clamp<uint64_t>(width / rows_per_range, 1, tags_in_flight);
    const uint64_t step = width / ranges + 1;
    std::vector<NameChunk> chunks(ranges);
    tbb::task_arena arena(arena_size());
    arena.execute([&] {
        tbb::parallel_for(uint64_t{0}, ranges, [&](uint64_t i) {
            const auto first = static_cast<int64_t>(static_cast<uint64_t>(low) + i * step);
            const auto last =
                i + 1 == ranges ? high : static_cast<int64_t>(static_cast<uint64_t>(first) + step - 1);
            chunks[i] = read_names(pool, first, last, stop);
        });
    });
    return chunks;
}

// [SECTION] Matching

// Appends to `out` (offset by `base`) the position of every name in `chunk` that contains
// `needle`. Names never match across their NUL ends.
void match_chunk(const NameChunk& chunk, std::string_view needle, size_t base, std::vector<size_t>& out) {
    const char* text = chunk.text.data();
    const size_t size = chunk.text.size();
    size_t from = 0;
    while (from < size) {
        const void* hit = ::memmem(text + from, size - from, needle.data(), needle.size());
        if (!hit) return;
        const auto at = static_cast<size_t>(static_cast<const char*>(hit) - text);
        const auto next = std::upper_bound(chunk.starts.begin(), chunk.starts.end(), at);
        const size_t name = static_cast<size_t>(next - chunk.starts.begin()) - 1;
        const size_t end = (next == chunk.starts.end() ? size : *next) - 1; // its NUL
        if (at + needle.size() <= end) {
            out.push_back(base + name);
            from = end + 1;
        } else {
            from = at + 1;
        }
    }
}

// Finished jobs in the order they finish, handed from the worker threads to the stage's thread.
class Finished {
public:
    void push(size_t job) {
        {
            std::lock_guard lock(mutex_);
            done_.push_back(job);
        }
        ready_.notify_one();
    }
    // The next finished job; nothing once `stop` is requested.
    std::optional<size_t> pop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return !done_.empty(); })) return std::nullopt;
        const size_t job = done_.front();
        done_.pop_front();
        return job;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<size_t> done_;
};

RecordSet fetch_records(ConnectionPool& pool, const std::vector<uint64_t>& ids, std::stop_token stop) {
    RecordSet records;
    records.reserve(ids.size());
    auto conn = pool.acquire(std::move(stop));
    try {
        for (size_t start = 0; start < ids.size(); start += delete_batch_size) {
            const size_t count = std::min(delete_batch_size, ids.size() - start);
            SQLite::Statement q(*conn, "SELECT rowid, filename, duration, filepath FROM wavlibmetadata "
                                       "WHERE rowid IN (" +
                                           placeholders(count) + ")");
            for (size_t i = 0; i < count; ++i)
                q.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[start + i]));
            while (q.executeStep()) records.insert(FileRecord::from_row(q));
        }
    } catch (const SQLite::Exception& e) {
        throw DbError(e);
    }
    return records;
}

} // namespace

// [SECTION] run_tags

StageResult run_tags(const Database& database, const TagsOptions& options, const TaskContext& ctx) {
    ctx.say("Searching for Filenames with Specified Tags");
    const std::vector<std::string>& tags = options.tags;
    StageResult result;
    if (!tags.empty()) {
        const std::vector<NameChunk> chunks = read_all_names(*database.pool, ctx.stop);
        std::vector<size_t> bases;
        size_t names = 0;
        for (const auto& c : chunks) {
            bases.push_back(names);
            names += c.ids.size();
        }

        // One job per tag, at most tags_in_flight at once. A thread of its own says what each
        // finished job found, in the order they finish, so no worker waits for the interface and
        // this thread helps with the matching.
        std::vector<std::vector<size_t>> found(tags.size());
        Finished finished;
        std::vector<size_t> order;
        std::thread reporter([&] {
            while (order.size() < tags.size()) {
                auto t = finished.pop(ctx.stop);
                if (!t) return;
                order.push_back(*t);
                ctx.say("Searching for tag: " + tags[*t]);
                ctx.report(Progress{*t, tags.size()});
            }
        });
        tbb::task_arena arena(arena_size());
        tbb::task_group jobs;
        arena.execute([&] {
            for (size_t t = 0; t < tags.size(); ++t) {
                jobs.run([&, t] {
                    const std::string needle = ascii_lower(tags[t]);
                    for (size_t c = 0; c < chunks.size() && !ctx.stop.stop_requested(); ++c)
                        match_chunk(chunks[c], needle, bases[c], found[t]);
                    finished.push(t);
                });
            }
            jobs.wait();
        });
        reporter.join();
        if (ctx.stop.stop_requested()) throw DbError("interrupted", SQLITE_INTERRUPT);

        // A name that several tags match is marked once.
        std::vector<char> marked(names, 0);
        for (size_t t : order)
            for (size_t i : found[t]) marked[i] = 1;
        std::vector<uint64_t> ids;
        for (size_t c = 0; c < chunks.size(); ++c)
            for (size_t i = 0; i < chunks[c].ids.size(); ++i)
                if (marked[bases[c] + i]) ids.push_back(chunks[c].ids[i]);
        result.records = fetch_records(*database.pool, ids, ctx.stop);
    }
    log::info("Found Tags");
    return result;
}

} // namespace quill
