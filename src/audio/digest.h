// The content digest of one audio file: SHA-256 over its decoded samples in a fixed byte form,
// with the rate, channels and sample form they play at, so that names, chunk layouts and tags
// never change it and the same bytes played another way never match. Safe to call from many
// threads at once.
#pragma once

#include "lib/task_context.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace quill::audio {

// The byte form of one sample value in a route's output.
enum class SampleForm { Int16, Int32, Float32, Float64 };

// Bytes of one value in `form`.
unsigned bytes_per_value(SampleForm form);

// How sample bytes play: the same bytes are the same sound only in the same format.
struct SampleFormat {
    uint32_t rate = 0;     // frames per second
    uint16_t channels = 0; // interleaved in the bytes
    SampleForm form = SampleForm::Int32;
    bool normalised = false; // FFmpeg's fixed output, not the file's own samples
    bool operator==(const SampleFormat&) const = default;
};

// How a file is decoded, and so the byte form and format of its samples:
//   Wav    every sample as signed 32-bit little-endian (integer files: the file's own values,
//          8-bit made signed); float files as their IEEE 754 bytes (4 or 8), little-endian; at the
//          file's rate and channels
//   Flac   every sample as the decoder's signed 32-bit value, little-endian, at each frame's rate
//          and channels (so a FLAC digests as the integer WAV it was encoded from)
//   Mp3    every sample of every frame as signed 16-bit little-endian, channels interleaved, at
//          the stream's rate and channels
//   Ffmpeg FFmpeg's output: one channel at 16000 Hz, 32-bit float little-endian, marked normalised:
//          it stands for a reduced copy of the file, so it only ever equals another FFmpeg output
enum class Route { Wav, Flac, Mp3, Ffmpeg };

// "wav", "flac", "mp3", "ffmpeg": the route's stable name (the cache stores it).
const char* route_name(Route route);

// The route for a record's path: by the text after the last "." of the whole path, compared in
// lower case (the whole path when there is no "."); every path goes to Ffmpeg when forced.
Route route_for(const std::string& path, bool force_ffmpeg);

struct Digest {
    std::string hex;    // 64 lower-case hexadecimal characters
    uint64_t bytes = 0; // length of the sample bytes it covers (not their formats); equal digests
                        // have equal lengths
    bool operator==(const Digest&) const = default;
};

// Receives a decoder's output in order: a format, then sample bytes in it piece by piece; a later
// format holds for the bytes after it.
struct SampleSink {
    std::function<void(const SampleFormat&)> format;
    std::function<void(std::span<const unsigned char>)> samples;
};

// Decodes `path` by `route` into `sink`. False when the file is missing, not a regular file,
// malformed, not decodable by the route (FFmpeg missing or failing), or when ctx.stop is
// requested (a running FFmpeg child is then killed and reaped). WAV and MP3 decoding write their
// standard-error lines when a read ends early; the bytes delivered until then stand.
bool decode_samples(const std::filesystem::path& path, Route route, const TaskContext& ctx,
                    const SampleSink& sink);

// The digest of the file's sample bytes; nothing when decoding fails or yields no bytes (the
// record is then skipped), or when ctx.stop is requested.
std::optional<Digest> audio_digest(const std::filesystem::path& path, Route route, const TaskContext& ctx);

// The FFmpeg program: $QUILLMATE_FFMPEG when set, else assets/ffmpeg/ffmpeg below the working
// directory when it exists, else "ffmpeg" looked up on PATH.
std::string ffmpeg_program();

// The digest of a file that decodes to `samples` in one `format`: what audio_digest gives. The
// tests' reference for the decoders.
std::optional<Digest> digest_of(const SampleFormat& format, std::span<const unsigned char> samples);

using Sha256Bytes = std::array<unsigned char, 32>;
// SHA-256 of `bytes`; nothing when OpenSSL cannot give it.
std::optional<Sha256Bytes> sha256(std::span<const unsigned char> bytes);
// The same as lower-case hexadecimal; tests write the digests of an earlier cache form with it.
std::string sha256_hex(std::span<const unsigned char> bytes);

} // namespace quill::audio
