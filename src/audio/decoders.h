// The routes' decoders behind audio_digest and header_key (internal to src/audio).
#pragma once

#include "audio/audio_file.h"
#include "audio/digest.h"

#include <cstdint>
#include <optional>

namespace quill::audio::detail {

bool decode_wav(OpenedFile file, const TaskContext& ctx, const SampleSink& sink);
bool decode_flac(OpenedFile file, const TaskContext& ctx, const SampleSink& sink);
bool decode_mp3(OpenedFile file, const TaskContext& ctx, const SampleSink& sink);
bool decode_ffmpeg(const std::filesystem::path& path, const TaskContext& ctx, const SampleSink& sink);

// What a header says about the samples a decoder will deliver.
struct StatedSamples {
    uint64_t samples = 0; // frames × channels
    SampleForm form = SampleForm::Int32;
};

// From the WAV reader's header, clipped to what the file holds; nothing for a file the WAV
// route would refuse.
std::optional<StatedSamples> wav_stated_samples(OpenedFile file);
// From FLAC's STREAMINFO; nothing when it states no total or more than the file can hold.
std::optional<StatedSamples> flac_stated_samples(OpenedFile file);

// Appends `value` as `N` little-endian bytes.
template <size_t N, typename T> inline unsigned char* put_le(unsigned char* out, T value) {
    for (size_t i = 0; i < N; ++i)
        out[i] = static_cast<unsigned char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff);
    return out + N;
}

} // namespace quill::audio::detail
