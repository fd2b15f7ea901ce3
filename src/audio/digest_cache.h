// Digests of earlier runs, kept in an SQLite file of the user data folder, so that a run over an
// unchanged library reads no audio it has hashed before.
#pragma once

#include "audio/digest.h"
#include "audio/stamp_cache.h"

namespace quill::audio {

template <> struct CacheCodec<Digest> {
    static constexpr const char* file_name = "audio_digests.sqlite";
    static constexpr const char* what = "digest cache";
    static constexpr const char* table = "digests";
    // Bumped whenever a route's byte form, what a digest covers or the table changes, so digests
    // of an older form are never reused. 2: digests cover each run's rate, channels and sample
    // form; 3: entries keep the change time.
    static constexpr int schema_version = 3;
    static constexpr const char* columns = "digest TEXT NOT NULL, bytes INTEGER NOT NULL";
    static constexpr const char* names = "digest, bytes";
    static constexpr int count = 2;
    static Digest read(SQLite::Statement& row, int first);
    static void bind(SQLite::Statement& insert, int first, const Digest& digest);
};

using DigestCache = StampCache<Digest>;

} // namespace quill::audio
