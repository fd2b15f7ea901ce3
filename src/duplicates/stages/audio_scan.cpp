/*
 * Loads the library rows the audio stages work on and reports the files they could not read.
 * count_unread() in the header sorts failures by cause with audio_path_exists() and
 * ffmpeg_starts(), and tell_unread() then words its counts. No state is kept between calls.
 */
#include "duplicates/stages/audio_scan.h"

#include "lib/log.h"
#include "lib/records.h"
#include "platform/child_process.h"

#include <SQLiteCpp/Statement.h>

#include <optional>
#include <system_error>

namespace quill {

std::vector<FileRecord> read_audio_records(const Database& database, std::set<std::string> columns,
                                           const TaskContext& ctx) {
    ctx.say("Gathering all File Records");
    // files_of() dereferences the path of every record, so the column is always read; in a set, a
    // caller that named it too adds no second one.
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
    ctx.say("Found " + std::to_string(records.size()) + " FileRecords");
    return records;
}

bool audio_path_exists(const std::string& path) {
    std::error_code ec;
    // With an error code the check does not throw: a path that cannot be examined gives false, and
    // count_unread() counts it as missing.
    return std::filesystem::exists(path, ec);
}

bool ffmpeg_starts(const TaskContext& ctx) {
    const auto run = platform::run_child(
        {audio::ffmpeg_program(), "-version"}, [](std::string_view) { return true; }, ctx.stop,
        platform::ChildOptions{.discard_stderr = true});
    // The exit status plays no part.
    return run.started;
}

std::string files_text(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

std::string tell_unread(const Unread& unread) {
    if (unread.without_ffmpeg > 0)
        log::error("FFmpeg not found: " + files_text(unread.without_ffmpeg) + " not read");
    if (unread.undecodable > 0) log::error(files_text(unread.undecodable) + " could not be read as audio");
    if (unread.missing > 0) log::error(files_text(unread.missing) + " missing");
    std::string note;
    // The note merges two causes the log keeps apart: 210 without FFmpeg and 2 undecodable give
    // "212 files not read". With all counts zero it stays empty.
    if (const uint64_t n = unread.without_ffmpeg + unread.undecodable; n > 0)
        note = files_text(n) + " not read";
    if (unread.missing > 0) note += (note.empty() ? "" : "; ") + files_text(unread.missing) + " missing";
    return note;
}

} // namespace quill
