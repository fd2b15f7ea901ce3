// The content digest of one audio file: SHA-256 over its decoded samples in a fixed byte form, so
// that names, chunk layouts and tags never change it. Safe to call from many threads at once.
#pragma once

#include "lib/task_context.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace quill::audio {

// How a file is decoded, and so the byte form of its samples:
//   Wav    every sample as signed 32-bit little-endian (integer files: the file's own values,
//          8-bit made signed); float files as their IEEE 754 bytes (4 or 8), little-endian
//   Flac   every sample as the decoder's signed 32-bit value, little-endian
//   Mp3    every sample of every frame as signed 16-bit little-endian, channels interleaved
//   Ffmpeg FFmpeg's output: one channel at 16000 Hz, 32-bit float little-endian
enum class Route { Wav, Flac, Mp3, Ffmpeg };

// "wav", "flac", "mp3", "ffmpeg": the route's stable name (the cache stores it).
const char* route_name(Route route);

// The route for a record's path: by the text after the last "." of the whole path, compared in
// lower case (the whole path when there is no "."); every path goes to Ffmpeg when forced.
Route route_for(const std::string& path, bool force_ffmpeg);

struct Digest {
    std::string hex;    // 64 lower-case hexadecimal characters
    uint64_t bytes = 0; // length of the sample bytes it covers; equal digests have equal lengths
    bool operator==(const Digest&) const = default;
};

// Receives the sample bytes in order, piece by piece.
using SampleSink = std::function<void(std::span<const unsigned char>)>;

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

// SHA-256 of `bytes` as lower-case hexadecimal.
std::string sha256_hex(std::span<const unsigned char> bytes);

} // namespace quill::audio
