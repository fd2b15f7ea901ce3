// What the stages that read audio files (Waveforms, Similar Audio) share: the records with their
// file paths, each file once however many records name it, reading files on the worker pool with
// a progress per file, and the files that could not be read.
#pragma once

#include "audio/audio_file.h"
#include "audio/digest.h"
#include "lib/database.h"
#include "lib/file_record.h"
#include "lib/log.h"
#include "lib/task_context.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quill {

// Every row of the library with `columns` and FilePath, saying so on the status line. Throws
// DbError (SQLITE_INTERRUPT once stopped).
std::vector<FileRecord> read_audio_records(const Database& database, std::set<std::string> columns,
                                           const TaskContext& ctx);

// One file path and the records that name it. A stage's file type derives from it.
struct AudioFile {
    std::string path;
    std::vector<size_t> records; // indices into the run's records
    audio::Route route = audio::Route::Ffmpeg;
    std::optional<audio::FileStamp> stamp; // nothing: missing or not a regular file
    bool decoded = false;                  // decoding was tried in this run
};

// The files the records name, in the order first named; `File` derives from AudioFile.
template <typename File>
std::vector<File> files_of(const std::vector<FileRecord>& records, bool ignore_filetype) {
    std::vector<File> files;
    std::unordered_map<std::string_view, size_t> index;
    for (size_t r = 0; r < records.size(); ++r) {
        const std::string& path = *records[r].path;
        auto [it, fresh] = index.try_emplace(path, files.size());
        if (fresh) {
            File f;
            f.path = path;
            f.route = audio::route_for(path, ignore_filetype);
            files.push_back(std::move(f));
        }
        files[it->second].records.push_back(r);
    }
    return files;
}

// Counts finished records and tells the interface, never waiting on it.
struct Progression {
    const TaskContext& ctx;
    uint64_t total;
    std::atomic<uint64_t> done{0};

    void finished(const AudioFile& file, bool announce) {
        const uint64_t c = done.fetch_add(file.records.size()) + file.records.size();
        if (!announce) return;
        (void)ctx.status.try_send(share_text(file.path));
        ctx.report(Progress{c, total});
    }
};

// Runs `work` on each of `files` on the worker pool, the largest first so that no long file
// starts last. Every item returns at once after a stop.
template <typename File, typename Work>
void on_pool(std::vector<File*> files, const TaskContext& ctx, Work work) {
    std::sort(files.begin(), files.end(), [](const File* a, const File* b) {
        return (a->stamp ? a->stamp->size : 0) > (b->stamp ? b->stamp->size : 0);
    });
    tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
        if (!ctx.stop.stop_requested()) work(*files[i]);
    });
}

// Opens `Cache` in the user data folder (none when it cannot be opened: the reason goes to
// standard error and every file is read), runs `read` with it or null, and writes what `read`
// kept in it, also when `read` throws, so that what was read before a stop is not read again.
template <typename Cache, typename Read> void read_with_cache(Read read) {
    std::optional<Cache> cache;
    try {
        cache.emplace(Cache::open(Cache::default_file()));
    } catch (const DbError& e) {
        log::error(e.what());
    }
    auto save = [&] {
        try {
            if (cache) cache->commit();
        } catch (const DbError& e) {
            log::error(e.what());
        }
    };
    try {
        read(cache ? &*cache : nullptr);
    } catch (...) {
        save();
        throw;
    }
    save();
}

// Files a run could not read, by cause; counted per distinct path.
struct Unread {
    uint64_t missing = 0;        // paths with no file
    uint64_t without_ffmpeg = 0; // files for FFmpeg that were not read because it cannot be run
    uint64_t undecodable = 0;    // other files not read: not regular, or not audio their route reads
};

// Whether anything is at `path`, a file or not.
bool audio_path_exists(const std::string& path);

// Whether the FFmpeg program can be started at all; a program that starts and fails to decode a
// file is that file's fault, not a missing FFmpeg.
bool ffmpeg_starts(const TaskContext& ctx);

// Counts the files that `read(file)` says gave nothing: without this, a run that read nothing
// (no FFmpeg, an unmounted drive) reads like a library without duplicates. Files never decoded
// but present were read enough to know they match nothing.
template <typename File, typename Read>
Unread count_unread(const std::vector<File>& files, Read read, const TaskContext& ctx) {
    Unread unread;
    uint64_t for_ffmpeg = 0;
    for (const File& f : files) {
        if (read(f)) continue;
        if (!f.stamp) {
            ++(audio_path_exists(f.path) ? unread.undecodable : unread.missing);
        } else if (f.decoded) {
            ++(f.route == audio::Route::Ffmpeg ? for_ffmpeg : unread.undecodable);
        }
    }
    if (for_ffmpeg > 0 && !ffmpeg_starts(ctx))
        unread.without_ffmpeg = for_ffmpeg;
    else
        unread.undecodable += for_ffmpeg;
    return unread;
}

// "1 file", "2 files".
std::string files_text(uint64_t n);

// Writes one standard-error line per cause ("FFmpeg not found: 212 files not read") and returns
// the status line's note ("212 files not read; 3 files missing").
std::string tell_unread(const Unread& unread);

} // namespace quill
