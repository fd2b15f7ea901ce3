// What a file's header says about its sample bytes, read without decoding: files whose digests
// could be equal must have equal keys, so a file whose key no other file shares need not be hashed.
#pragma once

#include "audio/digest.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quill::audio {

enum class SampleForm { Int32, Float32, Float64 };

struct HeaderKey {
    SampleForm form = SampleForm::Int32;
    uint64_t samples = 0; // frames × channels, as far as the file really holds them

    // The length of the sample bytes a successful decode delivers. Compare keys by this, not by
    // form: a float WAV and FFmpeg output are both 32-bit floats and can be byte for byte equal.
    uint64_t byte_length() const { return samples * (form == SampleForm::Float64 ? 8 : 4); }
    bool operator==(const HeaderKey&) const = default;
};

// The key of a file on the Wav route (any sample form it reads) or the Flac route (when
// STREAMINFO states a total). Nothing for the other routes, for FLAC without a stated total, and
// for files the route refuses. A file without a key must be hashed; when some of those exist,
// a keyed file can be skipped only if its byte_length() differs from every other keyed file's
// and from the Digest::bytes of every hashed one.
std::optional<HeaderKey> header_key(const std::filesystem::path& path, Route route);

} // namespace quill::audio
