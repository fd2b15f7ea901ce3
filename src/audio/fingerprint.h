// The fingerprint of a sound for finding the same recording in another rate, depth, format or
// level: mono at 8 kHz, leading and trailing silence trimmed, described frame by frame in a form
// that does not depend on its level. Safe to call from many threads at once.
#pragma once

#include "audio/digest.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::audio {

// What the file itself is, for telling two copies apart in words.
struct SourceFacts {
    uint32_t rate = 0;       // frames per second of the file; 0 for FFmpeg's files, which arrive resampled
    uint16_t channels = 0;   // nothing to say for FFmpeg's files, which arrive folded to mono
    uint8_t depth = 0;       // bits of an integer sample, 0 when unknown or lossy
    bool floating = false;   // samples are IEEE floats
    float level_db = -120.f; // RMS of the trimmed sound, dB below full scale
    bool operator==(const SourceFacts&) const = default;
};

enum class SoundKind : uint8_t { Sound, Short, Silent };

// The noise a file's integer depth brings (its quantisation and a dither's), quarter dB below the
// loudest frame, band and outline point; 255 where it lies further down than that.
struct NoiseFloor {
    uint8_t frame = 255, band = 255, outline = 255;
    bool operator==(const NoiseFloor&) const = default;
};

struct Fingerprint {
    static constexpr uint32_t rate = 8000;       // the common rate: every compared band lies below 3.6 kHz
    static constexpr uint32_t hop = 128;         // samples between frames (16 ms)
    static constexpr uint32_t window = 512;      // samples per frame (64 ms: bins of 15.6 Hz)
    static constexpr size_t bands = 33;          // linear bands of 100 Hz from 150 Hz to 3450 Hz
    static constexpr size_t max_frames = 800;    // frames described in full (12.8 s)
    static constexpr size_t outline_size = 64;   // points of the whole sound's energy outline
    static constexpr size_t edge_size = 128;     // 2 ms points at each end (256 ms)
    static constexpr uint32_t edge_step = 16;    // samples per edge point
    static constexpr size_t first_bin = 6;       // the long-term spectrum's bins of 15.6 Hz: 94 Hz
    static constexpr size_t spectrum_size = 218; // to 3.5 kHz

    SoundKind kind = SoundKind::Silent;
    uint32_t samples = 0;                        // trimmed length at `rate`
    std::vector<uint32_t> words;                 // per frame: bit b set when band b is louder than band b + 1
    std::vector<uint8_t> energy;                 // per frame: quarter dB below the loudest frame, at most 255
    std::array<uint8_t, bands> profile{};        // mean level per band, half dB below the loudest band
    std::array<uint8_t, outline_size> outline{}; // energy over the whole length, as `energy`
    std::array<uint8_t, edge_size> head{}, tail{}; // 2 ms energies from each end inwards, as `energy`
    std::array<uint8_t, spectrum_size> spectrum{}; // mean power per bin, half dB below the loudest bin
    NoiseFloor noise;
    SourceFacts facts;

    double seconds() const { return static_cast<double>(samples) / rate; }
    bool operator==(const Fingerprint&) const = default;
};

// Sounds shorter than this once trimmed are left out: too little of them to tell apart.
constexpr double shortest_seconds = 0.5;

// The fingerprint of `mono` samples (full scale ±1) at `source_rate`.
Fingerprint fingerprint_of(std::span<const float> mono, uint32_t source_rate, const SourceFacts& facts = {});

// Decodes `path` by `route` and fingerprints it; nothing when decoding fails or ctx.stop is
// requested.
std::optional<Fingerprint> fingerprint_file(const std::filesystem::path& path, Route route,
                                            const TaskContext& ctx);

// How close two sounds are, each criterion on its own scale.
struct Closeness {
    double length_ms = 0;        // difference of the trimmed lengths
    double drift_ms = 0;         // how much more one is stretched than the other, head and tail aligned
    double uncovered_db = 99;    // loudest part of one that the other lacks at its ends, dB below peak
    double bit_errors = 1;       // share of differing band-order bits over loud frames, best alignment
    double envelope_db = 99;     // mean difference of frame energies over loud frames
    double profile_db = 99;      // largest difference of a loud band's mean level
    double deep_profile_db = 99; // the same over the quiet bands, 30 to 50 dB under the loudest
    double outline_db = 99;      // mean difference of the outline points where either is loud
    double pitch_shift = 1;      // frequency ratio - 1 that best lines up the long-term spectra
    double pitch_gain = 1;       // how much better that ratio lines them up than none (correlation)
    double stretch_ms = 99; // how much later b's energies line up with a's over the last part than the first
    double stretch_contrast = 0; // how sharply both parts line up: dB of mismatch a frame off their best
    double similarity() const { return 1.0 - bit_errors; }
};

Closeness closeness(const Fingerprint& a, const Fingerprint& b);
// All of it but pitch_shift and pitch_gain, which stay at 1.
Closeness closeness_but_pitch(const Fingerprint& a, const Fingerprint& b);

// Whether a and b are the same sound: every criterion of their closeness within its bound. Both
// must be Sound.
bool same_sound(const Fingerprint& a, const Fingerprint& b, Closeness* out = nullptr);

// Bumped whenever same_sound's outcome for two given fingerprints can change (its tests, bounds
// or anything else it reads): outcomes kept from earlier runs are then verified again.
constexpr int sameness_version = 2;

// The largest difference of trimmed lengths, in ms, that two sounds the shorter of which lasts
// `seconds` may have and still be the same sound; the index looks no further.
double length_tolerance_ms(double seconds);

// Candidate pairs from pieces of the fingerprints: sounds of close length that share one of their
// first loud frames' words, up to one bit. Never compares every pair.
class FingerprintIndex {
public:
    // Adds the fingerprint (kind Sound) as item `id`.
    void add(uint32_t id, const Fingerprint& fp);
    // Every pair (smaller id first) that shares a word, each once, sorted.
    std::vector<std::pair<uint32_t, uint32_t>> candidates() const;

private:
    struct Item {
        uint32_t id;
        uint32_t samples;
        std::vector<uint32_t> keys; // the words of its first loud frames, each once
    };
    std::vector<Item> items_;
};

} // namespace quill::audio
