// The Waveforms stage: digests of every file the records name, grouped and ranked.
//
// [SECTION] Reading the records
// [SECTION] Digests: the cache, the header key, decoding on the worker pool
// [SECTION] Files not read
// [SECTION] Groups and the log
#include "duplicates/stages/waves.h"

#include "audio/audio_file.h"
#include "audio/digest.h"
#include "audio/digest_cache.h"
#include "audio/header_key.h"
#include "duplicates/rules/ranking.h"
#include "lib/log.h"
#include "lib/records.h"
#include "platform/child_process.h"
#include "platform/folders.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace quill {

namespace {

namespace fs = std::filesystem;

// [SECTION] Reading the records

std::vector<FileRecord> read_records(const Database& database, std::set<std::string> columns,
                                     const TaskContext& ctx) {
    columns.insert("FilePath");
    std::vector<FileRecord> records;
    std::optional<MetadataReader> reader; // made from the first row's statement
    fetch(
        database, "SELECT " + hashset_to_query_string(columns) + " FROM wavlibmetadata",
        [&](const SQLite::Statement& row) {
            if (!reader) reader.emplace(row, columns);
            FileRecord record = FileRecord::from_row(row);
            record.metadata = reader->read(row);
            records.push_back(std::move(record));
        },
        ctx.stop);
    return records;
}

// [SECTION] Digests

// One file path and the records that name it: the file is read once however many name it.
struct File {
    std::string path;
    std::vector<size_t> records; // indices into the run's records
    audio::Route route = audio::Route::Ffmpeg;
    std::optional<audio::FileStamp> stamp; // nothing: missing or not a regular file
    std::optional<audio::HeaderKey> key;
    std::optional<audio::Digest> digest;
    bool decoded = false; // decoding was tried in this run
};

std::vector<File> files_of(const std::vector<FileRecord>& records, bool ignore_filetype) {
    std::vector<File> files;
    std::unordered_map<std::string_view, size_t> index;
    for (size_t r = 0; r < records.size(); ++r) {
        const std::string& path = *records[r].path;
        auto [it, fresh] = index.try_emplace(path, files.size());
        if (fresh) files.push_back(File{path, {}, audio::route_for(path, ignore_filetype), {}, {}, {}});
        files[it->second].records.push_back(r);
    }
    return files;
}

// Counts finished records and tells the interface, never waiting on it.
struct Progression {
    const TaskContext& ctx;
    uint64_t total;
    std::atomic<uint64_t> done{0};

    void finished(const File& file, bool announce) {
        const uint64_t c = done.fetch_add(file.records.size()) + file.records.size();
        if (!announce) return;
        (void)ctx.status.try_send(share_text(file.path));
        ctx.report(Progress{c, total});
    }
};

// Runs `work` on each of `files` on the worker pool, the largest first so that no long file
// starts last. Every item returns at once after a stop.
template <typename Work> void on_pool(std::vector<File*> files, const TaskContext& ctx, Work work) {
    std::sort(files.begin(), files.end(), [](const File* a, const File* b) {
        return (a->stamp ? a->stamp->size : 0) > (b->stamp ? b->stamp->size : 0);
    });
    tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
        if (!ctx.stop.stop_requested()) work(*files[i]);
    });
}

// Fills every file's digest that can equal another's, hashing as few files as the groups allow:
// the files without a header key first, then only the keyed files whose sample byte length some
// other file has.
void digest_files(std::vector<File>& files, audio::DigestCache* cache, Progression& progress,
                  WavesReport& report, const TaskContext& ctx) {
    std::vector<File*> all;
    for (File& f : files) all.push_back(&f);
    std::atomic<uint64_t> from_cache{0}, hashed{0};
    on_pool(all, ctx, [&](File& f) {
        f.stamp = audio::stamp_file(f.path);
        if (!f.stamp) return progress.finished(f, false);
        if (cache) f.digest = cache->find(f.path, *f.stamp, f.route);
        if (f.digest) {
            ++from_cache;
            return progress.finished(f, true);
        }
        f.key = audio::header_key(f.path, f.route);
    });
    throw_if_stopped(ctx);

    auto hash = [&](File& f) {
        ++hashed;
        f.decoded = true;
        f.digest = audio::audio_digest(f.path, f.route, ctx);
        if (ctx.stop.stop_requested()) return;
        if (f.digest && cache) cache->put(f.path, *f.stamp, f.route, *f.digest);
        progress.finished(f, f.digest.has_value());
    };
    std::vector<File*> unkeyed, keyed;
    for (File& f : files) {
        if (!f.stamp || f.digest) continue;
        (f.key ? keyed : unkeyed).push_back(&f);
    }
    on_pool(unkeyed, ctx, hash);
    throw_if_stopped(ctx);

    // Sample byte length -> records that may have it. A file named by two records is a group by
    // itself, and a length some digest already has is shared.
    std::unordered_map<uint64_t, size_t> lengths;
    for (const File* f : keyed) lengths[f->key->byte_length()] += f->records.size();
    for (const File& f : files)
        if (f.digest) lengths[f.digest->bytes] += 2;
    std::vector<File*> shared;
    for (File* f : keyed) {
        if (lengths[f->key->byte_length()] >= 2) {
            shared.push_back(f);
        } else {
            ++report.skipped;
            progress.finished(*f, true);
        }
    }
    on_pool(shared, ctx, hash);
    throw_if_stopped(ctx);

    for (const File& f : files) report.files += f.stamp.has_value();
    report.from_cache += from_cache;
    report.hashed += hashed;
}

// [SECTION] Files not read

// Whether the FFmpeg program can be started at all; a program that starts and fails to decode a
// file is that file's fault, not a missing FFmpeg.
bool ffmpeg_starts(const TaskContext& ctx) {
    const auto run = platform::run_child(
        {audio::ffmpeg_program(), "-version"}, [](std::string_view) { return true; }, ctx.stop,
        platform::ChildOptions{.discard_stderr = true});
    return run.started;
}

// Counts the files of no digest by cause: without this, a run that read nothing (no FFmpeg, an
// unmounted drive) reads like a library without duplicates. Files skipped by their header key
// were read enough to know they match nothing.
void count_unread(const std::vector<File>& files, WavesReport& report, const TaskContext& ctx) {
    uint64_t for_ffmpeg = 0;
    for (const File& f : files) {
        if (f.digest) continue;
        if (!f.stamp) {
            std::error_code ec;
            ++(fs::exists(f.path, ec) ? report.undecodable : report.missing);
        } else if (f.decoded) {
            ++(f.route == audio::Route::Ffmpeg ? for_ffmpeg : report.undecodable);
        }
    }
    if (for_ffmpeg > 0 && !ffmpeg_starts(ctx))
        report.without_ffmpeg = for_ffmpeg;
    else
        report.undecodable += for_ffmpeg;
}

std::string files_text(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

// Writes one standard-error line per cause and returns the status line's note.
std::string tell_unread(const WavesReport& report) {
    if (report.without_ffmpeg > 0)
        log::error("FFmpeg not found: " + files_text(report.without_ffmpeg) + " not read");
    if (report.undecodable > 0) log::error(files_text(report.undecodable) + " could not be read as audio");
    if (report.missing > 0) log::error(files_text(report.missing) + " missing");
    std::string note;
    if (const uint64_t unread = report.without_ffmpeg + report.undecodable; unread > 0)
        note = files_text(unread) + " not read";
    if (report.missing > 0) note += (note.empty() ? "" : "; ") + files_text(report.missing) + " missing";
    return note;
}

// [SECTION] Groups and the log

// Creates "waveform_log.txt" in the working directory, else in the user data folder (saying so on
// standard output). Returns where it went, empty when neither could be written.
fs::path open_log(std::ofstream& out) {
    const fs::path name = "waveform_log.txt";
    out.open(name, std::ios::out | std::ios::trunc);
    std::error_code ec;
    if (out) return fs::absolute(name, ec);
    out.clear();
    const fs::path folder = platform::data_folder();
    fs::create_directories(folder, ec);
    const fs::path elsewhere = folder / name;
    out.open(elsewhere, std::ios::out | std::ios::trunc);
    if (!out) {
        log::error("Could not create waveform_log.txt in the working directory or in " + folder.string());
        return {};
    }
    log::info("The working directory is not writable; waveform_log.txt is written to " + elsewhere.string());
    return elsewhere;
}

} // namespace

StageResult run_waves(const Database& database, const WavesOptions& options,
                      const std::vector<PreservationLogic>& rules, const std::set<std::string>& columns,
                      const TaskContext& ctx, WavesReport* report_out) {
    log::info("Searching for Duplicate Waveforms");
    ctx.say("Gathering all File Records");
    std::vector<FileRecord> records = read_records(database, columns, ctx);
    ctx.say("Found " + std::to_string(records.size()) + " FileRecords");

    std::optional<audio::DigestCache> cache;
    try {
        cache.emplace(audio::DigestCache::open(audio::DigestCache::default_file()));
    } catch (const DbError& e) {
        log::error(e.what()); // every file is hashed this run
    }
    std::vector<File> files = files_of(records, options.ignore_filetype);
    Progression progress{ctx, records.size()};
    WavesReport report;
    auto save_cache = [&] {
        try {
            if (cache) cache->commit();
        } catch (const DbError& e) {
            log::error(e.what());
        }
    };
    try {
        digest_files(files, cache ? &*cache : nullptr, progress, report, ctx);
    } catch (...) {
        save_cache(); // what was hashed before a stop is not hashed again
        throw;
    }
    save_cache();
    count_unread(files, report, ctx);
    throw_if_stopped(ctx);
    ctx.report(Progress{records.size(), records.size()});

    log::info("Counting total duplicates found");
    std::unordered_map<std::string, std::vector<FileRecord>> by_digest;
    for (const File& f : files) {
        if (!f.digest) continue;
        auto& group = by_digest[f.digest->hex];
        for (size_t r : f.records) group.push_back(records[r]);
    }
    struct Found {
        const std::string* hex;
        std::vector<FileRecord> ranked;
    };
    std::vector<Found> found;
    for (auto& [hex, group] : by_digest) {
        if (group.size() < 2) continue;
        // Row order first, so records tied on every rule rank the same in every run.
        std::sort(group.begin(), group.end(),
                  [](const FileRecord& a, const FileRecord& b) { return a.id < b.id; });
        sort_vec(group, rules);
        found.push_back({&hex, std::move(group)});
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.ranked.front().id < b.ranked.front().id; });

    std::ofstream out;
    report.log_file = open_log(out);
    StageResult result;
    result.grouping = true;
    result.match = "Identical audio";
    const RuleReasons reasons(rules);
    for (Found& g : found) {
        out << "Key: " << *g.hex << '\n';
        std::vector<RowId>& ids = result.groups.emplace_back();
        FileRecord& survivor = g.ranked.front();
        for (size_t i = 0; i < g.ranked.size(); ++i) {
            out << *g.ranked[i].path << '\n';
            ids.push_back(g.ranked[i].id);
            if (i == 0) continue;
            result.reasons.emplace(g.ranked[i].id, reasons.of(deciding_rule(survivor, g.ranked[i], rules)));
            result.records.insert(std::move(g.ranked[i]));
        }
        survivor.metadata = {};
        result.kept.insert(std::move(survivor));
    }
    out.close();
    log::info("Found " + std::to_string(found.size()) + " waveform duplicates");
    result.note = tell_unread(report);
    if (report_out) *report_out = std::move(report);
    return result;
}

StageResult WavesOptions::run(const Database& database, const StageInputs& in, const TaskContext& ctx) const {
    return run_waves(database, *this, in.rules, in.columns, ctx);
}

bool WavesOptions::decode(SettingsReader& reader, const nlohmann::json& record) {
    return reader.field(record, "enabled", enabled) &&
           reader.field(record, "ignore_filetype", ignore_filetype);
}

nlohmann::ordered_json Waves::encode() const {
    return {{"enabled", options.enabled}, {"ignore_filetype", options.ignore_filetype}};
}

} // namespace quill
