// What a file's header says about its sample bytes, read without decoding: files whose digests
// could be equal must have equal keys, so a file whose key no other file shares need not be hashed.
#pragma once

#include "audio/digest.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quill::audio {

struct HeaderKey {
    SampleForm form = SampleForm::Int32;
    uint64_t samples = 0; // frames × channels, as far as the file really holds them

    // The length of the sample bytes a successful decode delivers, as Digest::bytes counts them.
    // Compare keys by this: a file without a key has only its digest's length to compare with.
    uint64_t byte_length() const { return samples * bytes_per_value(form); }
    bool operator==(const HeaderKey&) const = default;
};

// The key of a file on the Wav route (any sample form it reads) or the Flac route (when
// STREAMINFO states a total). Nothing for the other routes, for FLAC without a stated total, and
// for files the route refuses. A file without a key must be hashed; when some of those exist,
// a keyed file can be skipped only if its byte_length() differs from every other keyed file's
// and from the Digest::bytes of every hashed one.
std::optional<HeaderKey> header_key(const std::filesystem::path& path, Route route);

} // namespace quill::audio
