// Fingerprints of earlier runs, kept as the digests are (stamp_cache.h), so that a second run
// over an unchanged library decodes nothing.
#pragma once

#include "audio/fingerprint.h"
#include "audio/stamp_cache.h"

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

// The fingerprint as the cache stores it, and back; from_bytes throws std::invalid_argument for
// bytes of another form.
std::string to_bytes(const Fingerprint& fp);
Fingerprint from_bytes(std::string_view bytes);

} // namespace quill::audio
