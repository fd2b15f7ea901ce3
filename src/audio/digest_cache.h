// Digests of earlier runs, kept in an SQLite file of the user data folder, so that a run over an
// unchanged library reads no audio it has hashed before.
#pragma once

#include "audio/audio_file.h"
#include "audio/digest.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill::audio {

class DigestCache {
public:
    // data_folder()/audio_digests.sqlite
    static std::filesystem::path default_file();

    // Opens (creating the file and its folder when missing) and reads every entry into memory.
    // Throws DbError when the file cannot be opened or read.
    static DigestCache open(const std::filesystem::path& file);

    // The digest stored for `path` on `route` when the file's stamp still matches. Safe from many
    // threads; entries put since open() are not seen.
    std::optional<Digest> find(const std::string& path, const FileStamp& stamp, Route route) const;

    // Keeps an entry for the next commit(). Safe from many threads.
    void put(const std::string& path, const FileStamp& stamp, Route route, const Digest& digest);

    // Writes every kept entry in one transaction, replacing older ones of the same path and route,
    // and returns how many were written; find() sees them afterwards, so no find() may run meanwhile.
    // Throws DbError; nothing is written then.
    size_t commit();

    DigestCache(DigestCache&& other) noexcept;

private:
    struct Entry {
        std::string path;
        Route route = Route::Ffmpeg;
        FileStamp stamp;
        Digest digest;
    };
    explicit DigestCache(std::filesystem::path file) : file_(std::move(file)) {}
    static std::string key(const std::string& path, Route route);

    std::filesystem::path file_;
    std::unordered_map<std::string, Entry> stored_;
    std::mutex pending_mutex_;
    std::vector<Entry> pending_;
};

} // namespace quill::audio
