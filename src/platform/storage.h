// Key-value storage of the shell: one text per key, kept in a JSON file written atomically.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>

namespace quill::platform {

class Storage {
public:
    // Reads `file`; a missing, unreadable or corrupt file gives an empty storage (never throws).
    // A regular file whose text is not a JSON object is also kept, see keep_unreadable().
    static Storage load(const std::filesystem::path& file);
    // The storage file under data_folder().
    static Storage load_default();

    std::optional<std::string> get(const std::string& key) const;
    void set(const std::string& key, std::string text);

    // Writes every key to a temporary file beside the target, syncs it and renames it over the
    // target, creating the folder if needed. False (and one line on standard error) on failure.
    bool flush() const;

    // Copies the file as it is on disk to "<file>.unreadable" (atomically, replacing an older
    // copy), so the next flush does not destroy what could not be read, and says so in one line
    // on standard error.
    void keep_unreadable() const;

    const std::filesystem::path& file() const { return file_; }

    bool operator==(const Storage&) const = default;

private:
    std::filesystem::path file_;
    std::map<std::string, std::string> values_;
};

// Flushes `storage` (a copy, so later changes do not reach this write) on a background task, so
// the write and its fsync never take a frame's time; the future holds what flush() returned.
std::future<bool> flush_in_background(Storage storage);

} // namespace quill::platform
