#include "audio/fingerprint.h"

#include "audio/decoders.h"

#include <FLAC/metadata.h>
#include <fftw3.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

namespace quill::audio {

namespace {

constexpr double trim_db = 30;            // silence: 2 ms below this far under the loudest 2 ms
constexpr uint32_t trim_window = 16;      // 2 ms at the common rate
constexpr double silent_dbfs = -90;       // a sound whose loudest 2 ms stay below this is silence
constexpr double loud_db = 30;            // frames this far under the loudest carry the comparison
constexpr double quiet_floor_db = 60;     // energies are clipped here
constexpr double band_floor_db = 30;      // bands this far under the loudest are compared more loosely
constexpr double deep_band_floor_db = 50; // and bands further under not at all
constexpr int max_offset = 3;             // frames of misalignment tried after trimming
constexpr int max_edge_shift = 15;        // edge points (30 ms) of misalignment tried at each end
constexpr int pitch_steps = 20;           // frequency ratios tried: ±100 cents
constexpr double pitch_step_cents = 5;
constexpr double shift_cost = 1;          // quarter dB of edge difference that one point of shift costs
constexpr float frame_band_floor = 1e-3f; // bits of bands 30 dB under their frame's loudest band
constexpr float sound_band_floor = 1e-4f; // or 40 dB under the sound's loudest band are left 0
constexpr size_t kept_buffer_bytes = size_t{2} << 20; // a minute at the common rate in floats
constexpr double noise_bits_db = 6; // band-order bits this close to the depth's noise are left 0

// Bounds of same_sound(): copies through lossy coders, 8-bit dither, resampling and level changes
// stay inside; pitch shifts, stretches, filters, mixes, other takes and noise do not.
constexpr double bit_error_bound = 0.11;
constexpr double envelope_bound_db = 0.5;
constexpr double profile_bound_db = 3;
constexpr double outline_bound_db = 2;
constexpr double deep_profile_bound_db = 4;
constexpr double lossless_deep_bound_db = 2; // no coder between two PCM files: only the depth's noise
constexpr double pitch_bound = 0.006;        // 10 cents; 50 cents is a ratio of 1.029
constexpr double pitch_gain_bound = 0.0005;  // a spectrum without partials lines up about as well anyhow
constexpr double drift_bound_ms = 1.5;
constexpr double drift_share = 0.0025;
constexpr double uncovered_bound_db = 18;
// Or the inner thirds' energies line up this close (sox's 3 % tempo moves them 5 ms and more)
// and sharply enough to tell.
constexpr double stretch_bound_ms = 2;
constexpr double stretch_contrast_db = 0.5;

double to_db(double power) {
    return 10 * std::log10(std::max(power, 1e-30));
}

uint8_t quarter_db_below(double db_below) {
    return static_cast<uint8_t>(std::clamp(std::lround(db_below * 4), 0L, 255L));
}

// [SECTION] Decoding to mono at the common rate

// An empty buffer that each thread keeps from file to file, sparing the pages of a fresh one;
// one grown past kept_buffer_bytes is given back when done. One per type: each serves one purpose.
template <typename T> class KeptBuffer {
public:
    // A buffer of its own when the thread's is taken: a task run while this one waits.
    KeptBuffer() : holds_kept_(!taken()), buffer_(holds_kept_ ? kept() : own_) {
        if (holds_kept_) taken() = true;
        buffer_.clear();
    }
    ~KeptBuffer() {
        if (!holds_kept_) return;
        if (buffer_.capacity() * sizeof(T) > kept_buffer_bytes) buffer_ = {};
        taken() = false;
    }
    KeptBuffer(const KeptBuffer&) = delete;
    KeptBuffer& operator=(const KeptBuffer&) = delete;
    std::vector<T>& operator*() { return buffer_; }

private:
    static std::vector<T>& kept() {
        thread_local std::vector<T> buffer;
        return buffer;
    }
    static bool& taken() {
        thread_local bool in_use = false;
        return in_use;
    }
    bool holds_kept_;
    std::vector<T> own_;
    std::vector<T>& buffer_;
};

// Brings one run of mono samples at `from` to the common rate piece by piece, so that no run is
// ever held whole at its own rate; the output is the same however the run is cut.
class Resampler {
public:
    explicit Resampler(uint32_t from) {
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(from, Fingerprint::rate, 1, &error, nullptr, &quality, nullptr);
        if (error) soxr_ = nullptr;
        if (soxr_) ratio_ = double(Fingerprint::rate) / from;
    }
    ~Resampler() {
        if (soxr_) soxr_delete(soxr_);
    }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Appends to `out` what `in` gives; false once the resampler failed.
    bool push(std::span<const float> in, std::vector<float>& out) {
        while (soxr_ && !in.empty()) {
            size_t used = 0;
            if (!process(in.data(), in.size(), &used, out)) return false;
            in = in.subspan(used);
        }
        return soxr_ != nullptr;
    }

    // Appends what the resampler still holds.
    bool finish(std::vector<float>& out) {
        for (size_t before = SIZE_MAX; soxr_ && out.size() != before;) {
            before = out.size();
            if (!process(nullptr, 0, nullptr, out)) return false;
        }
        return soxr_ != nullptr;
    }

private:
    bool process(const float* in, size_t count, size_t* used, std::vector<float>& out) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(std::ceil(double(count) * ratio_)) + 64);
        size_t made = 0;
        if (soxr_process(soxr_, in, count, used, out.data() + at, out.size() - at, &made)) {
            soxr_delete(soxr_);
            soxr_ = nullptr;
        }
        out.resize(at + made);
        return soxr_ != nullptr;
    }

    soxr_t soxr_ = nullptr;
    double ratio_ = 1;
};

std::vector<float> resample(std::span<const float> in, uint32_t from) {
    std::vector<float> out;
    if (from == Fingerprint::rate) return {in.begin(), in.end()};
    Resampler resampler(from);
    if (!resampler.push(in, out) || !resampler.finish(out)) return {};
    return out;
}

// Mono values of `frames` interleaved frames of `Channels` channels (0: `channels`, known only at
// run time) in the form `T`, each value times `scale`; loops the compiler can vectorise.
template <typename T, unsigned Channels>
void fold_frames(const unsigned char* p, size_t frames, unsigned channels, double scale, float* out) {
    const unsigned n = Channels ? Channels : channels;
    for (size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (unsigned c = 0; c < n; ++c) {
            T v;
            std::memcpy(&v, p + (i * n + c) * sizeof(T), sizeof(T));
            if constexpr (std::is_floating_point_v<T>)
                sum += std::isfinite(v) ? double(v) : 0.0;
            else
                sum += double(v) * scale;
        }
        out[i] = static_cast<float>(sum / n);
    }
}

template <typename T>
void fold_frames(const unsigned char* p, size_t frames, unsigned channels, double scale, float* out) {
    if (channels == 1) return fold_frames<T, 1>(p, frames, channels, scale, out);
    if (channels == 2) return fold_frames<T, 2>(p, frames, channels, scale, out);
    fold_frames<T, 0>(p, frames, channels, scale, out);
}

// Folds a decoder's bytes to mono floats block by block, each run of one format brought to the
// common rate as it comes, into `out`.
class MonoSink {
public:
    // `int_scale`: the full scale of Int32 values, a power of two, so that multiplying by its
    // inverse is exact.
    MonoSink(double int_scale, std::vector<float>& out) : int_inverse_(1 / int_scale), out_(out) {}

    SampleSink sink() {
        return SampleSink{[this](const SampleFormat& f) { format(f); },
                          [this](std::span<const unsigned char> piece) { samples(piece); }};
    }

    void finish() { end_run(); }
    const std::optional<SampleFormat>& first_format() const { return first_; }

private:
    void format(const SampleFormat& f) {
        if (format_ && f == *format_) return;
        end_run();
        format_ = f;
        if (!first_) first_ = f;
        run_start_ = out_.size();
        run_failed_ = false;
        if (f.rate != Fingerprint::rate && f.channels > 0) resampler_.emplace(f.rate);
    }

    void samples(std::span<const unsigned char> piece) {
        if (!format_ || format_->channels == 0 || run_failed_) return;
        const size_t frame = size_t{bytes_per_value(format_->form)} * format_->channels;
        if (!carry_.empty()) {
            const size_t take = std::min(frame - carry_.size(), piece.size());
            carry_.insert(carry_.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(take));
            piece = piece.subspan(take);
            if (carry_.size() < frame) return;
            fold(carry_.data(), 1);
            carry_.clear();
        }
        const size_t frames = piece.size() / frame;
        fold(piece.data(), frames);
        carry_.assign(piece.begin() + static_cast<ptrdiff_t>(frames * frame), piece.end());
    }

    void fold(const unsigned char* p, size_t frames) {
        if (frames == 0 || run_failed_) return;
        mono_.resize(frames);
        const unsigned channels = format_->channels;
        switch (format_->form) {
        case SampleForm::Int16:
            fold_frames<int16_t>(p, frames, channels, 1 / 32768.0, mono_.data());
            break;
        case SampleForm::Int32:
            fold_frames<int32_t>(p, frames, channels, int_inverse_, mono_.data());
            break;
        case SampleForm::Float32:
            fold_frames<float>(p, frames, channels, 1, mono_.data());
            break;
        case SampleForm::Float64:
            fold_frames<double>(p, frames, channels, 1, mono_.data());
            break;
        }
        if (!resampler_)
            out_.insert(out_.end(), mono_.begin(), mono_.end());
        else if (!resampler_->push(mono_, out_))
            fail_run();
    }

    void end_run() {
        carry_.clear();
        if (resampler_ && !run_failed_ && !resampler_->finish(out_)) fail_run();
        resampler_.reset();
    }

    // A run the resampler cannot take gives nothing.
    void fail_run() {
        out_.resize(run_start_);
        run_failed_ = true;
    }

    double int_inverse_;
    std::vector<float>& out_;
    std::optional<SampleFormat> format_, first_;
    std::optional<Resampler> resampler_;
    size_t run_start_ = 0;
    bool run_failed_ = false;
    std::vector<unsigned char> carry_; // the start of a frame that the next piece completes
    std::vector<float> mono_;
};

// The integer depth the header states (WAV and FLAC), so that levels compare across depths.
std::pair<uint8_t, bool> stated_depth(const std::filesystem::path& path, Route route) {
    if (route == Route::Flac) {
        FLAC__StreamMetadata info;
        if (FLAC__metadata_get_streaminfo(path.c_str(), &info))
            return {static_cast<uint8_t>(info.data.stream_info.bits_per_sample), false};
    } else if (route == Route::Wav) {
        SF_INFO info{};
        if (SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info)) {
            sf_close(f);
            switch (info.format & SF_FORMAT_SUBMASK) {
            case SF_FORMAT_PCM_U8:
            case SF_FORMAT_PCM_S8:
                return {8, false};
            case SF_FORMAT_PCM_16:
                return {16, false};
            case SF_FORMAT_PCM_24:
                return {24, false};
            case SF_FORMAT_PCM_32:
                return {32, false};
            case SF_FORMAT_FLOAT:
                return {32, true};
            case SF_FORMAT_DOUBLE:
                return {64, true};
            default:
                break;
            }
        }
    }
    return {0, false};
}

// [SECTION] Frames

// One plan for every thread: FFTW plans only under a lock, and executes a plan from many threads.
fftwf_plan frame_plan() {
    static std::once_flag once;
    static fftwf_plan plan;
    std::call_once(once, [] {
        float* in = fftwf_alloc_real(Fingerprint::window);
        fftwf_complex* out = fftwf_alloc_complex(Fingerprint::window / 2 + 1);
        plan = fftwf_plan_dft_r2c_1d(Fingerprint::window, in, out, FFTW_ESTIMATE);
        fftwf_free(in);
        fftwf_free(out);
    });
    return plan;
}

// The first bin of each band, and the end of the last.
const std::array<size_t, Fingerprint::bands + 1> band_bins = [] {
    std::array<size_t, Fingerprint::bands + 1> bins{};
    for (size_t edge = 0; edge < bins.size(); ++edge) {
        const double hz = 150.0 + 100.0 * static_cast<double>(edge);
        bins[edge] = static_cast<size_t>(std::lround(hz * Fingerprint::window / Fingerprint::rate));
    }
    return bins;
}();

struct Spectra {
    std::vector<std::array<float, Fingerprint::bands>> frames;                   // band powers
    std::vector<double> bins = std::vector<double>(Fingerprint::window / 2 + 1); // power summed over frames
};

Spectra band_spectra(std::span<const float> x) {
    const size_t frames = x.size() / Fingerprint::hop + 1;
    Spectra s;
    s.frames.resize(frames);
    std::unique_ptr<float, decltype(&fftwf_free)> in(fftwf_alloc_real(Fingerprint::window), &fftwf_free);
    std::unique_ptr<fftwf_complex, decltype(&fftwf_free)> out(
        fftwf_alloc_complex(Fingerprint::window / 2 + 1), &fftwf_free);
    std::array<float, Fingerprint::window> hann;
    for (size_t i = 0; i < hann.size(); ++i)
        hann[i] =
            static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * (double(i) + 0.5) / Fingerprint::window));
    const fftwf_plan plan = frame_plan();
    for (size_t f = 0; f < frames; ++f) {
        const ptrdiff_t start = static_cast<ptrdiff_t>(f * Fingerprint::hop) - Fingerprint::window / 2;
        float* frame = in.get();
        if (start >= 0 && static_cast<size_t>(start) + Fingerprint::window <= x.size()) {
            const float* from = x.data() + start;
            for (size_t i = 0; i < Fingerprint::window; ++i) frame[i] = from[i] * hann[i];
        } else {
            for (size_t i = 0; i < Fingerprint::window; ++i) {
                const ptrdiff_t n = start + static_cast<ptrdiff_t>(i);
                frame[i] = n >= 0 && n < static_cast<ptrdiff_t>(x.size())
                               ? x[static_cast<size_t>(n)] * hann[i]
                               : 0.f;
            }
        }
        fftwf_execute_dft_r2c(plan, in.get(), out.get());
        for (size_t k = 0; k < s.bins.size(); ++k)
            s.bins[k] +=
                double(out.get()[k][0]) * out.get()[k][0] + double(out.get()[k][1]) * out.get()[k][1];
        for (size_t b = 0; b < Fingerprint::bands; ++b) {
            float power = 0;
            for (size_t k = band_bins[b]; k < band_bins[b + 1]; ++k)
                power += out.get()[k][0] * out.get()[k][0] + out.get()[k][1] * out.get()[k][1];
            s.frames[f][b] = power;
        }
    }
    return s;
}

} // namespace

// [SECTION] The fingerprint

namespace {

// The mean power that an integer depth's quantisation adds with a triangular dither (a quarter of
// the step squared), as much as lies under the common rate's band, and halved per channel folded.
double depth_noise(const SourceFacts& facts) {
    if (facts.depth == 0 || facts.floating) return 0;
    const double in_band = facts.rate > Fingerprint::rate ? double(Fingerprint::rate) / facts.rate : 1.0;
    return std::ldexp(1.0, -2 * facts.depth) * in_band / std::max<uint16_t>(facts.channels, 1);
}

// The fingerprint of `x`, mono at the common rate.
Fingerprint fingerprint_at_rate(std::span<const float> x, const SourceFacts& facts) {
    Fingerprint fp;
    fp.facts = facts;
    if (x.size() < trim_window) return fp;
    double noise = depth_noise(facts);

    // Trim by the mean power of 2 ms windows, relative to the loudest window.
    KeptBuffer<double> kept_sums;
    std::vector<double>& sums = *kept_sums;
    sums.resize(x.size() + 1);
    sums[0] = 0;
    for (size_t i = 0; i < x.size(); ++i) sums[i + 1] = sums[i] + double(x[i]) * x[i];
    const size_t windows = x.size() - trim_window + 1;
    auto power = [&](size_t n) { return (sums[n + trim_window] - sums[n]) / trim_window; };
    double peak = 0;
    for (size_t n = 0; n < windows; ++n) {
        const double p = power(n);
        peak = peak < p ? p : peak;
    }
    if (to_db(peak) < silent_dbfs) return fp;
    const double threshold = peak * std::pow(10.0, -trim_db / 10);
    size_t first = 0;
    size_t last = windows - 1;
    while (power(first) <= threshold) ++first;
    while (power(last) <= threshold) --last;
    const std::span<const float> sound(x.data() + first, last + trim_window - first);
    fp.samples = static_cast<uint32_t>(sound.size());
    fp.facts.level_db =
        static_cast<float>(to_db((sums[first + sound.size()] - sums[first]) / double(sound.size())));
    fp.kind = fp.seconds() < shortest_seconds ? SoundKind::Short : SoundKind::Sound;
    if (fp.kind != SoundKind::Sound) return fp;

    const Spectra spectra = band_spectra(sound);
    const size_t frames = spectra.frames.size();
    std::vector<double> frame_db(frames);
    std::array<double, Fingerprint::bands> band_sum{};
    for (size_t f = 0; f < frames; ++f) {
        double total = 0;
        for (size_t b = 0; b < Fingerprint::bands; ++b) {
            total += spectra.frames[f][b];
            band_sum[b] += spectra.frames[f][b];
        }
        frame_db[f] = to_db(total);
    }
    const double loudest = *std::max_element(frame_db.begin(), frame_db.end());
    float loudest_band = 0;
    for (const auto& band : spectra.frames)
        loudest_band = std::max(loudest_band, *std::max_element(band.begin(), band.end()));
    // White noise of power `noise` puts this much into each bin of a Hann-windowed frame.
    double window_gain = 0;
    for (size_t i = 0; i < Fingerprint::window; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (double(i) + 0.5) / Fingerprint::window);
        window_gain += w * w;
    }
    const double bins_per_band = double(band_bins[Fingerprint::bands] - band_bins[0]) / Fingerprint::bands;
    // The depth bounds its noise; the quietest band shows how much of it is there (less without
    // a dither).
    noise = std::min(noise, *std::min_element(band_sum.begin(), band_sum.end()) /
                                (window_gain * bins_per_band * double(frames)));
    const double bin_noise = noise * window_gain;
    const auto noise_floor = [&](double reference_db, double noise_power) {
        return noise > 0 ? quarter_db_below(reference_db - to_db(noise_power)) : uint8_t{255};
    };
    const size_t kept = std::min(frames, Fingerprint::max_frames);
    fp.words.resize(kept);
    fp.energy.resize(kept);
    for (size_t f = 0; f < kept; ++f) {
        // Bands under both floors hold the noise of a coder or a dither, not the sound: their
        // order says nothing and is left 0.
        const auto& band = spectra.frames[f];
        const float floor = std::max(
            {*std::max_element(band.begin(), band.end()) * frame_band_floor, loudest_band * sound_band_floor,
             static_cast<float>(bin_noise * bins_per_band * std::pow(10.0, noise_bits_db / 10))});
        uint32_t word = 0;
        for (size_t b = 0; b + 1 < Fingerprint::bands; ++b)
            if (std::max(band[b], band[b + 1]) >= floor && band[b] > band[b + 1]) word |= 1u << b;
        fp.words[f] = word;
        fp.energy[f] = quarter_db_below(std::min(loudest - frame_db[f], quiet_floor_db));
    }
    double band_max = 0;
    for (double s : band_sum) band_max = std::max(band_max, s);
    for (size_t b = 0; b < Fingerprint::bands; ++b)
        fp.profile[b] = static_cast<uint8_t>(
            std::clamp(std::lround(2 * (to_db(band_max) - to_db(band_sum[b]))), 0L, 255L));

    const double bin_max =
        *std::max_element(spectra.bins.begin() + Fingerprint::first_bin,
                          spectra.bins.begin() + Fingerprint::first_bin + Fingerprint::spectrum_size);
    for (size_t k = 0; k < Fingerprint::spectrum_size; ++k)
        fp.spectrum[k] = static_cast<uint8_t>(std::lround(
            2 * std::min(to_db(bin_max) - to_db(spectra.bins[Fingerprint::first_bin + k]), quiet_floor_db)));

    std::array<double, Fingerprint::outline_size> outline{};
    for (size_t p = 0; p < outline.size(); ++p) {
        const size_t a = first + sound.size() * p / outline.size();
        const size_t b = std::max(a + 1, first + sound.size() * (p + 1) / outline.size());
        outline[p] = to_db((sums[b] - sums[a]) / double(b - a));
    }
    for (size_t i = 0; i < Fingerprint::edge_size; ++i) {
        const size_t offset = i * Fingerprint::edge_step;
        if (offset + trim_window > sound.size()) break;
        fp.head[i] = quarter_db_below(std::min(to_db(peak) - to_db(power(first + offset)), quiet_floor_db));
        fp.tail[i] = quarter_db_below(std::min(
            to_db(peak) - to_db(power(first + sound.size() - trim_window - offset)), quiet_floor_db));
    }
    const double outline_max = *std::max_element(outline.begin(), outline.end());
    for (size_t p = 0; p < outline.size(); ++p)
        fp.outline[p] = quarter_db_below(std::min(outline_max - outline[p], quiet_floor_db));
    fp.noise.frame = noise_floor(loudest, bin_noise * bins_per_band * Fingerprint::bands);
    fp.noise.band = noise_floor(to_db(band_max), bin_noise * bins_per_band * double(frames));
    fp.noise.outline = noise_floor(outline_max, noise);
    return fp;
}

} // namespace

Fingerprint fingerprint_of(std::span<const float> mono, uint32_t source_rate, const SourceFacts& facts) {
    if (source_rate == Fingerprint::rate) return fingerprint_at_rate(mono, facts);
    return fingerprint_at_rate(resample(mono, source_rate), facts);
}

std::optional<Fingerprint> fingerprint_file(const std::filesystem::path& path, Route route,
                                            const TaskContext& ctx) {
    const auto [depth, floating] = stated_depth(path, route);
    KeptBuffer<float> kept_samples;
    std::vector<float>& samples = *kept_samples;
    MonoSink mono(std::ldexp(1.0, (depth > 0 && !floating ? depth : 32) - 1), samples);
    if (!decode_samples(path, route, ctx, mono.sink()) || ctx.stop.stop_requested()) return std::nullopt;
    mono.finish();
    const auto format = mono.first_format();
    if (!format) return std::nullopt;
    SourceFacts facts;
    facts.rate = format->normalised ? 0 : format->rate;
    facts.channels = format->normalised ? 0 : format->channels;
    facts.depth = route == Route::Mp3 || format->normalised ? 0 : depth;
    facts.floating = floating;
    return fingerprint_at_rate(samples, facts);
}

// [SECTION] Comparing

double length_tolerance_ms(double seconds) {
    return 10.0 + 0.04 * seconds * 1000;
}

namespace {

// The shift in edge points that lines b's edge up with a's (a's point i is b's point i + shift),
// by the mean difference of their energies where either is heard.
int edge_shift(const std::array<uint8_t, Fingerprint::edge_size>& a,
               const std::array<uint8_t, Fingerprint::edge_size>& b, size_t points) {
    const uint8_t heard = quarter_db_below(loud_db);
    double best = 1e9;
    int shift = 0;
    for (int s = -max_edge_shift; s <= max_edge_shift; ++s) {
        double sum = 0;
        size_t n = 0;
        for (size_t i = static_cast<size_t>(std::max(0, -s)); i < points && i + s < points; ++i) {
            const uint8_t x = a[i];
            const uint8_t y = b[i + static_cast<size_t>(s)];
            if (x > heard && y > heard) continue;
            sum += std::abs(int(x) - int(y));
            ++n;
        }
        if (n < 4) continue;
        // A shift must earn its place: flat edges match almost as well anywhere.
        const double cost = sum / double(n) + shift_cost * std::abs(s);
        if (cost < best) {
            best = cost;
            shift = s;
        }
    }
    return shift;
}

// Correlation of a's long-term spectrum with b's read at `ratio` times each frequency.
double spectrum_correlation(const Fingerprint& a, const Fingerprint& b, double ratio) {
    double sx = 0;
    double sy = 0;
    double sxx = 0;
    double syy = 0;
    double sxy = 0;
    size_t n = 0;
    for (size_t k = 0; k < Fingerprint::spectrum_size; ++k) {
        const double at = (double(k + Fingerprint::first_bin) * ratio) - Fingerprint::first_bin;
        if (at < 0 || at >= Fingerprint::spectrum_size - 1) continue;
        const auto i = static_cast<size_t>(at);
        const double w = at - double(i);
        const double x = -double(a.spectrum[k]);
        const double y = -((1 - w) * b.spectrum[i] + w * b.spectrum[i + 1]);
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        ++n;
    }
    if (n < 2) return 0;
    const double cov = sxy - sx * sy / double(n);
    const double vx = sxx - sx * sx / double(n);
    const double vy = syy - sy * sy / double(n);
    return vx > 0 && vy > 0 ? cov / std::sqrt(vx * vy) : 0;
}

// A level `value` below its reference with noise `noise` below it added, both in `per_db` steps
// per dB: what the one copy would show with the other's depth.
uint8_t with_noise(uint8_t value, uint8_t noise, double per_db = 4) {
    if (noise == 255) return value;
    const double power = std::pow(10.0, -value / per_db / 10) + std::pow(10.0, -noise / per_db / 10);
    return static_cast<uint8_t>(std::clamp(std::lround(-10 * std::log10(power) * per_db), 0L, long{value}));
}

template <size_t N>
std::array<uint8_t, N> with_noise(const std::array<uint8_t, N>& values, uint8_t noise, double per_db = 4) {
    std::array<uint8_t, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = with_noise(values[i], noise, per_db);
    return out;
}

// The mean difference of energies where either is loud, b read `shift` frames on (a fraction
// read between its frames).
double envelope_at(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, double shift) {
    const uint8_t loud = quarter_db_below(loud_db);
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double x = double(i) + shift;
        if (x < 0 || x > double(b.size() - 1)) continue;
        const auto j = static_cast<size_t>(x);
        const double w = x - double(j);
        const double y = j + 1 < b.size() ? (1 - w) * b[j] + w * b[j + 1] : b[j];
        if (a[i] > loud && y > loud) continue;
        sum += std::abs(a[i] - y) / 4.0;
        ++count;
    }
    return count ? sum / double(count) : 0;
}

// How b's energies line up with a's over the first and the last part of a, to a fraction of a
// frame: a stretch moves the last part against the first, a coder or a noise at the ends does not.
void inner_stretch(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, Closeness& c) {
    constexpr int steps = 16; // per frame
    constexpr int reach = 4;  // frames either way
    const uint8_t loud = quarter_db_below(loud_db);
    const auto n = static_cast<ptrdiff_t>(a.size());
    const auto m = static_cast<ptrdiff_t>(b.size());
    auto at = [&](double x) {
        const auto j = static_cast<ptrdiff_t>(std::floor(x));
        const double w = x - double(j);
        auto v = [&](ptrdiff_t k) {
            return double(b[static_cast<size_t>(std::clamp<ptrdiff_t>(k, 0, m - 1))]);
        };
        return (1 - w) * v(j) + w * v(j + 1);
    };
    // The mismatch of a's frames [from, to) against b read `shift` frames on, in dB.
    auto mismatch = [&](ptrdiff_t from, ptrdiff_t to, double shift) {
        double sum = 0;
        size_t count = 0;
        for (ptrdiff_t i = from; i < to; ++i) {
            const double x = static_cast<double>(i) + shift;
            if (x < 0 || x > double(m - 1)) continue;
            const double y = at(x);
            if (a[static_cast<size_t>(i)] > loud && y > loud) continue;
            sum += std::abs(a[static_cast<size_t>(i)] - y) / 4.0;
            ++count;
        }
        return count >= 4 ? sum / double(count) : 99.0;
    };
    // The first part within reach, the last within a frame of the first: a stretch farther off
    // fails here anyhow, and a wider search would let a periodic envelope line up a period away.
    double contrast = 99;
    std::array<double, 2> best_shift{};
    for (int part = 0; part < 2; ++part) {
        const ptrdiff_t from = part == 0 ? 0 : n - n / 3;
        const ptrdiff_t to = part == 0 ? n / 3 : n;
        const int around = part == 0 ? 0 : static_cast<int>(std::lround(best_shift[0] * steps));
        const int span = part == 0 ? reach * steps : steps;
        double best = 1e9;
        best_shift[part] = double(around) / steps;
        // Nearest shifts first, so that a tie keeps the smaller.
        for (int k = 0; k <= 2 * span; ++k) {
            const int s = around + (k % 2 ? (k + 1) / 2 : -(k / 2));
            const double e = mismatch(from, to, double(s) / steps);
            if (e < best) {
                best = e;
                best_shift[part] = double(s) / steps;
            }
        }
        const double off =
            std::min(mismatch(from, to, best_shift[part] - 1), mismatch(from, to, best_shift[part] + 1));
        contrast = std::min(contrast, off - best);
    }
    c.stretch_ms = (best_shift[1] - best_shift[0]) * 1000.0 * Fingerprint::hop / Fingerprint::rate;
    c.stretch_contrast = contrast;
}

// The loudest of the first `count` points of `edge`, in dB below the peak.
double loudest_of(const std::array<uint8_t, Fingerprint::edge_size>& edge, int count) {
    double loudest = 99;
    for (int i = 0; i < count && i < static_cast<int>(edge.size()); ++i)
        loudest = std::min(loudest, edge[static_cast<size_t>(i)] / 4.0);
    return loudest;
}

} // namespace

namespace {

// The frequency ratio that lines up the long-term spectra best, and by how much.
void pitch_of(const Fingerprint& a, const Fingerprint& b, Closeness& c) {
    const double unshifted = spectrum_correlation(a, b, 1.0);
    double best = unshifted;
    c.pitch_shift = 0;
    for (int step = -pitch_steps; step <= pitch_steps; ++step) {
        const double ratio = std::pow(2.0, step * pitch_step_cents / 1200);
        const double r = spectrum_correlation(a, b, ratio);
        if (r > best) {
            best = r;
            c.pitch_shift = ratio - 1;
        }
    }
    c.pitch_gain = best - unshifted;
}

// The frame energies of `fp` with another's depth noise `noise` added, in `storage` where there
// is any.
const std::vector<uint8_t>& energy_with(const Fingerprint& fp, uint8_t noise, std::vector<uint8_t>& storage) {
    if (noise == 255) return fp.energy;
    storage.resize(fp.energy.size());
    for (size_t i = 0; i < storage.size(); ++i) storage[i] = with_noise(fp.energy[i], noise);
    return storage;
}

void stretch_of(const Fingerprint& a, const Fingerprint& b, Closeness& c) {
    std::vector<uint8_t> storage_a;
    std::vector<uint8_t> storage_b;
    inner_stretch(energy_with(a, b.noise.frame, storage_a), energy_with(b, a.noise.frame, storage_b), c);
}

} // namespace

Closeness closeness(const Fingerprint& a, const Fingerprint& b) {
    Closeness c = closeness_but_pitch(a, b);
    pitch_of(a, b, c);
    stretch_of(a, b, c);
    return c;
}

Closeness closeness_but_pitch(const Fingerprint& a, const Fingerprint& b) {
    Closeness c;
    c.length_ms = std::abs(double(a.samples) - double(b.samples)) * 1000 / Fingerprint::rate;
    // The ends lined up one by one: copies differ only by a shift, a stretch also in length.
    const size_t points =
        std::min<size_t>(Fingerprint::edge_size, std::min(a.samples, b.samples) / Fingerprint::edge_step);
    const int h = edge_shift(a.head, b.head, points);
    const int g = edge_shift(a.tail, b.tail, points);
    const double step_ms = 1000.0 * Fingerprint::edge_step / Fingerprint::rate;
    c.drift_ms = std::abs((double(b.samples) - double(a.samples)) / Fingerprint::edge_step - g - h) * step_ms;
    c.uncovered_db = std::min(h < 0 ? loudest_of(a.head, -h) : loudest_of(b.head, h),
                              g < 0 ? loudest_of(a.tail, -g) : loudest_of(b.tail, g));
    // Only loud frames and points count: under them lie the coder's and the dither's noise.
    const uint8_t loud = quarter_db_below(loud_db);
    const auto na = static_cast<ptrdiff_t>(a.words.size());
    const auto nb = static_cast<ptrdiff_t>(b.words.size());
    // Each compared as it would sound with the other's depth: under that noise nothing is known.
    std::vector<uint8_t> storage_a;
    std::vector<uint8_t> storage_b;
    const std::vector<uint8_t>& energy_a = energy_with(a, b.noise.frame, storage_a);
    const std::vector<uint8_t>& energy_b = energy_with(b, a.noise.frame, storage_b);
    for (int offset = -max_offset; offset <= max_offset; ++offset) {
        uint64_t bits = 0;
        uint64_t frames = 0;
        uint64_t either_loud = 0;
        double envelope = 0;
        for (ptrdiff_t i = std::max<ptrdiff_t>(0, -offset); i < na && i + offset < nb; ++i) {
            const auto ia = static_cast<size_t>(i);
            const auto ib = static_cast<size_t>(i + offset);
            if (energy_a[ia] <= loud && energy_b[ib] <= loud) {
                bits += std::popcount(a.words[ia] ^ b.words[ib]);
                ++frames;
            }
            if (energy_a[ia] <= loud || energy_b[ib] <= loud) {
                envelope += std::abs(int(energy_a[ia]) - int(energy_b[ib])) / 4.0;
                ++either_loud;
            }
        }
        if (frames == 0) continue;
        const double errors = double(bits) / (32.0 * double(frames));
        if (errors < c.bit_errors) {
            c.bit_errors = errors;
            c.envelope_db = either_loud ? envelope / double(either_loud) : 0;
        }
    }
    // A coder's pre-echo may start the trimmed sound part of a frame early: the heads tell by how much.
    if (const double shift = double(h * int(Fingerprint::edge_step)) / Fingerprint::hop;
        c.bit_errors < 1 && h != 0 && std::abs(shift) <= max_offset)
        c.envelope_db = std::min(c.envelope_db, envelope_at(energy_a, energy_b, shift));
    c.profile_db = c.deep_profile_db = 0;
    const int band_floor = static_cast<int>(2 * band_floor_db);
    const int deep_floor = static_cast<int>(2 * deep_band_floor_db);
    // Profiles are in half dB.
    const auto half = [](uint8_t noise) { return noise == 255 ? noise : static_cast<uint8_t>(noise / 2); };
    const auto profile_a = with_noise(a.profile, half(b.noise.band), 2);
    const auto profile_b = with_noise(b.profile, half(a.noise.band), 2);
    for (size_t k = 0; k < Fingerprint::bands; ++k) {
        const int louder = std::min(profile_a[k], profile_b[k]);
        const double difference = std::abs(int(profile_a[k]) - int(profile_b[k])) / 2.0;
        if (louder <= band_floor)
            c.profile_db = std::max(c.profile_db, difference);
        else if (louder <= deep_floor)
            c.deep_profile_db = std::max(c.deep_profile_db, difference);
    }
    const auto outline_a = with_noise(a.outline, b.noise.outline);
    const auto outline_b = with_noise(b.outline, a.noise.outline);
    double outline = 0;
    size_t outline_points = 0;
    for (size_t p = 0; p < Fingerprint::outline_size; ++p) {
        if (outline_a[p] > loud && outline_b[p] > loud) continue;
        outline += std::abs(int(outline_a[p]) - int(outline_b[p])) / 4.0;
        ++outline_points;
    }
    c.outline_db = outline_points ? outline / double(outline_points) : 0;
    return c;
}

namespace {

// Samples stored as they were (WAV, FLAC): whatever differs there is no coder's doing.
bool lossless(const Fingerprint& fp) {
    return fp.facts.depth > 0;
}

} // namespace

bool same_sound(const Fingerprint& a, const Fingerprint& b, Closeness* out) {
    if (a.kind != SoundKind::Sound || b.kind != SoundKind::Sound) return false;
    const double seconds = std::min(a.seconds(), b.seconds());
    if (!out && std::abs(a.seconds() - b.seconds()) * 1000 > length_tolerance_ms(seconds)) return false;
    // The spectra's lining up costs the most, so it waits until every other test holds.
    Closeness c = closeness_but_pitch(a, b);
    const bool but_drift =
        c.length_ms <= length_tolerance_ms(seconds) && c.uncovered_db >= uncovered_bound_db &&
        c.bit_errors <= bit_error_bound && c.envelope_db <= envelope_bound_db &&
        c.profile_db <= profile_bound_db && c.outline_db <= outline_bound_db &&
        c.deep_profile_db <= (lossless(a) && lossless(b) ? lossless_deep_bound_db : deep_profile_bound_db);
    // A coder or a depth's noise may lengthen the quiet ends; then the inner energies tell a
    // stretch, at a cost that waits for every other test.
    const bool ends_line_up = c.drift_ms <= drift_bound_ms + drift_share * seconds * 1000;
    if ((but_drift && !ends_line_up) || out) stretch_of(a, b, c);
    const bool rest = but_drift && (ends_line_up || (std::abs(c.stretch_ms) <= stretch_bound_ms &&
                                                     c.stretch_contrast >= stretch_contrast_db));
    if (rest || out) pitch_of(a, b, c);
    if (out) *out = c;
    return rest && (std::abs(c.pitch_shift) <= pitch_bound || c.pitch_gain <= pitch_gain_bound);
}

// [SECTION] The index

namespace {

constexpr double bucket_ratio = 1.03; // lengths per band of the index
constexpr size_t indexed_frames = 32; // loud frames of each sound whose words are indexed

uint32_t length_band(double samples) {
    return static_cast<uint32_t>(std::max(0.0, std::log(std::max(samples, 1.0)) / std::log(bucket_ratio)));
}

uint64_t piece_key(uint32_t band, uint32_t word) {
    return uint64_t{band} << 32 | word;
}

} // namespace

void FingerprintIndex::add(uint32_t id, const Fingerprint& fp) {
    Item item{id, fp.samples, {}};
    const uint8_t loud = quarter_db_below(20);
    for (size_t f = 0; f < fp.words.size() && item.keys.size() < indexed_frames; ++f)
        if (fp.energy[f] <= loud) item.keys.push_back(fp.words[f]);
    std::sort(item.keys.begin(), item.keys.end());
    item.keys.erase(std::unique(item.keys.begin(), item.keys.end()), item.keys.end());
    items_.push_back(std::move(item));
}

std::vector<std::pair<uint32_t, uint32_t>> FingerprintIndex::candidates() const {
    // Band and word with each item position, sorted, and an open-addressed table from a key to
    // its first posting: a tenth of the memory of a map of lists.
    std::vector<std::pair<uint64_t, uint32_t>> postings;
    for (uint32_t i = 0; i < items_.size(); ++i) {
        const uint32_t band = length_band(items_[i].samples);
        for (uint32_t word : items_[i].keys) postings.emplace_back(piece_key(band, word), i);
    }
    std::sort(postings.begin(), postings.end());
    size_t slots = 16;
    while (slots < 2 * postings.size()) slots *= 2;
    constexpr uint32_t empty = UINT32_MAX;
    std::vector<uint64_t> slot_key(slots);
    std::vector<uint32_t> slot_start(slots, empty);
    auto slot_of = [&](uint64_t key) {
        size_t s = (key * 0x9E3779B97F4A7C15ull >> 20) & (slots - 1);
        while (slot_start[s] != empty && slot_key[s] != key) s = (s + 1) & (slots - 1);
        return s;
    };
    for (uint32_t p = 0; p < postings.size(); ++p) {
        if (p > 0 && postings[p].first == postings[p - 1].first) continue;
        const size_t s = slot_of(postings[p].first);
        slot_key[s] = postings[p].first;
        slot_start[s] = p;
    }
    // Each pair is found from the item of the lower band, probing its words and every word one bit
    // off in its own band and those above within reach.
    tbb::enumerable_thread_specific<std::vector<std::pair<uint32_t, uint32_t>>> found;
    tbb::parallel_for(uint32_t{0}, static_cast<uint32_t>(items_.size()), [&](uint32_t i) {
        auto& pairs = found.local();
        const Item& item = items_[i];
        const double reach =
            length_tolerance_ms(double(item.samples) / Fingerprint::rate) * Fingerprint::rate / 1000;
        const uint32_t low = length_band(item.samples);
        const uint32_t high = length_band(item.samples + reach);
        const size_t start = pairs.size();
        for (uint32_t word : item.keys)
            for (int flip = -1; flip < 32; ++flip) {
                const uint32_t probe = flip < 0 ? word : word ^ (1u << flip);
                for (uint32_t band = low; band <= high; ++band) {
                    const uint64_t key = piece_key(band, probe);
                    const uint32_t start = slot_start[slot_of(key)];
                    if (start == empty) continue;
                    for (size_t p = start; p < postings.size() && postings[p].first == key; ++p)
                        if (const uint32_t other = postings[p].second;
                            other != i && (band > low || other > i))
                            pairs.emplace_back(std::min(item.id, items_[other].id),
                                               std::max(item.id, items_[other].id));
                }
            }
        // Copies share many words: each pair once here keeps the final sort short.
        std::sort(pairs.begin() + static_cast<ptrdiff_t>(start), pairs.end());
        pairs.erase(std::unique(pairs.begin() + static_cast<ptrdiff_t>(start), pairs.end()), pairs.end());
    });
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (auto& local : found) pairs.insert(pairs.end(), local.begin(), local.end());
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

} // namespace quill::audio
