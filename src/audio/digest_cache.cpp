/*
 * Looks routes up by exact name and maps a digest to two adjacent SQLite columns, hex text then
 * byte count.
 */
#include "audio/digest_cache.h"

namespace quill::audio {

std::optional<Route> route_named(const std::string& name) {
    // A route left out of this list cannot be found by name.
    for (Route r : {Route::Wav, Route::Flac, Route::Mp3, Route::Ffmpeg})
        if (name == route_name(r)) return r;
    return std::nullopt;
}

Digest CacheCodec<Digest>::read(SQLite::Statement& row, int first) {
    return Digest{row.getColumn(first).getString(),
                  static_cast<uint64_t>(row.getColumn(first + 1).getInt64())};
}

void CacheCodec<Digest>::bind(SQLite::Statement& insert, int first, const Digest& digest) {
    insert.bind(first, digest.hex);
    // SQLite integers are signed 64-bit; read() casts back, so even counts above INT64_MAX
    // survive.
    insert.bind(first + 1, static_cast<int64_t>(digest.bytes));
}

} // namespace quill::audio
