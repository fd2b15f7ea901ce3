// Which audio files of marked records may leave the disk, and their removal: the last step of a
// removal, taken only once the outputs are published.
#pragma once

#include "duplicates/search/marked.h"

#include <SQLiteCpp/Database.h>

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

enum class Delete { Trash, Permanent };
constexpr std::array<Delete, 2> variants(Delete) {
    return {Delete::Trash, Delete::Permanent};
}
const char* display_text(Delete d); // "Move to Trash", "Permanently Delete"
const char* variant_name(Delete d); // persisted name: "Trash", "Permanent"

// A marked file left on disk on purpose, and why ("not a regular file", ...).
struct KeptFile {
    std::string path;
    std::string reason;
    bool operator==(const KeptFile&) const = default;
};

// The file of a marked record: its FilePath and the Filename the record gives it.
struct MarkedFile {
    std::string path;
    std::string filename;
    bool operator==(const MarkedFile&) const = default;
};

// What delete_files did.
struct FileRemoval {
    std::vector<std::string> removed; // moved to the Trash or deleted
    std::vector<KeptFile> kept;       // each also written as "Kept file <path>: <reason>"
    std::vector<std::string> failed;  // refused by the Trash or the file system; still on disk
    std::optional<std::string> error; // the first error, as written to standard error
    bool stopped = false;             // a stop ended the removal between two files
};

// Whether a path names a file the library could hold as this record's sound: absolute, free of
// "." and ".." components, an audio or video extension, and a last component equal to `filename`.
bool is_audio_file_of(const std::string& path, std::string_view filename);

// Removes the existing files among `files` (equal paths once; missing ones skipped silently) the
// way `action` says, one file at a time. Each is checked right before it goes: a file that is not
// regular, or not an audio file of its record (is_audio_file_of), stays and is reported as kept.
// Permanent stops at the first file it cannot delete; Trash goes on past refused files. A stop
// ends the removal between two files. Every failure is written to standard error.
FileRemoval delete_files(Delete action, const std::vector<MarkedFile>& files, std::stop_token stop = {});

// The files of `marked` that may go, read from `db` (the library, or a copy of it, before any
// row is deleted): those on disk that are audio files of their records and that no surviving
// record needs. A surviving record needs a file when it is the same file as its own, or when it
// would be left without any regular file. Each file kept is reported in `kept` with one line
// "Kept file <path>: <reason>" on standard output. Throws SQLite::Exception when `db` cannot be
// read.
std::vector<MarkedFile> files_safe_to_remove(SQLite::Database& db, const MarkedSet& marked,
                                             std::vector<KeptFile>& kept);

} // namespace quill
