// Fingerprints of earlier runs, kept as the digests are (stamp_cache.h), so that a second run
// over an unchanged library decodes nothing.
#pragma once

#include "audio/fingerprint.h"
#include "audio/stamp_cache.h"

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

namespace quill::audio {

template <> struct CacheCodec<Fingerprint> {
    static constexpr const char* file_name = "audio_fingerprints.sqlite";
    static constexpr const char* what = "fingerprint cache";
    static constexpr const char* table = "fingerprints";
    // Bumped whenever the fingerprint's parameters, parts or byte form change.
    static constexpr int schema_version = 2;
    static constexpr const char* columns = "fingerprint BLOB NOT NULL";
    static constexpr const char* names = "fingerprint";
    static constexpr int count = 1;
    static Fingerprint read(SQLite::Statement& row, int first);
    static void bind(SQLite::Statement& insert, int first, const Fingerprint& fp);
};

using FingerprintCache = StampCache<Fingerprint>;

// 128 bits of the SHA-256 of a fingerprint's bytes: equal fingerprints have equal keys, and two
// different ones practically never do. Nothing when OpenSSL cannot give the digest.
using PrintKey = std::array<unsigned char, 16>;
std::optional<PrintKey> print_key(const Fingerprint& fp);

// Whether two fingerprints were the same sound in the last run, by their keys, so that a second
// run over unchanged files verifies no pair again. Kept in one row of an SQLite file of the user
// data folder, trusted only under this build's fingerprint form and sameness_version.
class SamenessCache {
public:
    static std::filesystem::path default_file();

    // Opens (creating the file and its folder when missing) and reads the kept outcomes. Throws
    // DbError when the file cannot be opened or read.
    static SamenessCache open(const std::filesystem::path& file);

    // same_sound(a, b) as kept, in that order; nothing when not kept. Safe from many threads.
    std::optional<bool> find(const PrintKey& a, const PrintKey& b) const;

    // Keeps the outcome of same_sound(a, b) for the next commit(); from one thread at a time.
    void put(const PrintKey& a, const PrintKey& b, bool same);

    // Writes the outcomes put since open() in place of those kept, unless there are none or they
    // are the same, and returns how many were written. Throws DbError; nothing is written then.
    size_t commit();

private:
    struct Outcome {
        std::array<unsigned char, 2 * sizeof(PrintKey)> pair;
        bool same;
        auto operator<=>(const Outcome& o) const { return pair <=> o.pair; }
        bool operator==(const Outcome& o) const = default;
    };
    static Outcome outcome(const PrintKey& a, const PrintKey& b, bool same);
    explicit SamenessCache(std::filesystem::path file) : file_(std::move(file)) {}

    std::filesystem::path file_;
    std::vector<Outcome> kept_; // sorted
    std::vector<Outcome> pending_;
};

// The fingerprint as the cache stores it, and back; from_bytes throws std::invalid_argument for
// bytes of another form.
std::string to_bytes(const Fingerprint& fp);
Fingerprint from_bytes(std::string_view bytes);

} // namespace quill::audio
