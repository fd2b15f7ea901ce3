// The Waveforms stage: digests of every file the records name, grouped and ranked.
//
// [SECTION] Digests: the cache, the header key, decoding on the worker pool
// [SECTION] Files not read
// [SECTION] Groups and the log
#include "duplicates/stages/waves.h"

#include "audio/audio_file.h"
#include "audio/digest.h"
#include "audio/digest_cache.h"
#include "audio/header_key.h"
#include "duplicates/rules/ranking.h"
#include "duplicates/stages/audio_scan.h"
#include "lib/log.h"
#include "platform/folders.h"

#include <sqlite3.h>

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

// [SECTION] Digests

// One file and its digest.
struct File : AudioFile {
    std::optional<audio::HeaderKey> key;
    std::optional<audio::Digest> digest;
};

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

// Counts the files of no digest by cause; files skipped by their header key were read enough
// to know they match nothing.
void count_unread(const std::vector<File>& files, WavesReport& report, const TaskContext& ctx) {
    const Unread unread = quill::count_unread(
        files, [](const File& f) { return f.digest.has_value(); }, ctx);
    report.missing = unread.missing;
    report.without_ffmpeg = unread.without_ffmpeg;
    report.undecodable = unread.undecodable;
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
    std::vector<FileRecord> records = read_audio_records(database, columns, ctx);
    std::vector<File> files = files_of<File>(records, options.ignore_filetype);
    Progression progress{ctx, records.size()};
    WavesReport report;
    read_with_cache<audio::DigestCache>(
        [&](audio::DigestCache* cache) { digest_files(files, cache, progress, report, ctx); });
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
    result.note = tell_unread(Unread{report.missing, report.without_ffmpeg, report.undecodable});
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
