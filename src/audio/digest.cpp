/*
 * Turns an audio file's decoded samples into a SHA-256 digest and picks the decoder that delivers
 * them. A path is first mapped to a route; decoding by that route then pushes formats and sample
 * bytes through a sink into a hasher, which frames them into runs and feeds OpenSSL. The result is
 * taken once, after the last sample, because finishing ends the hash. Hashing state lives in local
 * objects, so concurrent calls share only the fetched algorithm.
 */
#include "audio/digest.h"

#include "audio/decoders.h"
#include "lib/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace quill::audio {

namespace {

// Looked up once: OpenSSL finds a digest by name under a lock that every worker would wait on.
const EVP_MD* sha256_md() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    // Must stay declared after `ctx`, since members initialise in order. Once false it stays
    // false: later adds do nothing and finish() gives nothing.
    bool ok = ctx && sha256_md() && EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr);
    void add(std::span<const unsigned char> bytes) {
        if (ok) ok = EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    }
    // Not const: it ends the digest. NOLINTNEXTLINE(readability-make-member-function-const)
    std::optional<Sha256Bytes> finish() {
        Sha256Bytes out{};
        unsigned int length = 0;
        if (!ok || !EVP_DigestFinal_ex(ctx.get(), out.data(), &length) || length != out.size())
            return std::nullopt;
        return out;
    }
    // Empty when OpenSSL could not give the digest.
    std::string hex() {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        if (const auto out = finish())
            for (const unsigned char byte : *out) {
                // High half first: 0xaf gives digits[10], then digits[15], "af".
                text += digits[byte >> 4];
                text += digits[byte & 15];
            }
        return text;
    }
};

// Covers each run of samples as its format, its bytes, then its length. Read from the end that
// stream splits into runs one way only, so two files give equal digests only when they hold the
// same samples in the same formats, run by run. A run without samples plays nothing and is left out.
class Hasher {
public:
    // The callbacks hold `this`, so the hasher must stay in place and outlive the sink.
    SampleSink sink() {
        return SampleSink{[this](const SampleFormat& f) { format(f); },
                          [this](std::span<const unsigned char> piece) { samples(piece); }};
    }

    void format(const SampleFormat& format) {
        // A decoder may announce the same format repeatedly; that must not split the run, or the
        // digest would depend on how the file is framed.
        if (format_ == format) return;
        end_run();
        format_ = format;
    }

    void samples(std::span<const unsigned char> piece) {
        if (piece.empty()) return;
        // Bytes whose format is unknown spoil the whole digest; a later format does not clear the
        // flag.
        if (!format_) {
            unformatted_ = true;
            return;
        }
        // The format record waits for the first bytes, so a format with no samples leaves no
        // trace. 44100 Hz, 2 channels, Int16, not normalised becomes 44 ac 00 00 02 00 00 00.
        if (!in_run_) {
            std::array<unsigned char, 8> record{};
            unsigned char* p = detail::put_le<4>(record.data(), format_->rate);
            p = detail::put_le<2>(p, format_->channels);
            // The enumerator's number is hashed, so reordering SampleForm changes digests.
            p = detail::put_le<1>(p, static_cast<unsigned>(format_->form));
            detail::put_le<1>(p, format_->normalised ? 1u : 0u);
            sha_.add(record);
            in_run_ = true;
        }
        sha_.add(piece);
        run_bytes_ += piece.size();
    }

    // Nothing when no sample bytes came, or some came before any format.
    std::optional<Digest> finish() {
        // The last run is still open here; closing it adds its length to the hash and to `bytes_`,
        // which is tested next.
        end_run();
        if (bytes_ == 0 || unformatted_) return std::nullopt;
        return Digest{sha_.hex(), bytes_};
    }

private:
    void end_run() {
        if (!in_run_) return;
        std::array<unsigned char, 8> length{};
        detail::put_le<8>(length.data(), run_bytes_);
        sha_.add(length);
        // Pieces of 600 and 400 bytes count as one run of 1000, just as a single piece would.
        bytes_ += run_bytes_;
        run_bytes_ = 0;
        in_run_ = false;
    }

    Sha256 sha_;
    std::optional<SampleFormat> format_;
    bool in_run_ = false;
    bool unformatted_ = false;
    uint64_t run_bytes_ = 0;
    uint64_t bytes_ = 0;
};

} // namespace

unsigned bytes_per_value(SampleForm form) {
    switch (form) {
    case SampleForm::Int16:
        return 2;
    case SampleForm::Int32:
    case SampleForm::Float32:
        return 4;
    case SampleForm::Float64:
        return 8;
    }
    return 4;
}

const char* route_name(Route route) {
    switch (route) {
    case Route::Wav:
        return "wav";
    case Route::Flac:
        return "flac";
    case Route::Mp3:
        return "mp3";
    case Route::Ffmpeg:
        return "ffmpeg";
    }
    return "ffmpeg";
}

Route route_for(const std::string& path, bool force_ffmpeg) {
    if (force_ffmpeg) return Route::Ffmpeg;
    // "a/Song.FLAC" gives "flac", while "a.b/song" gives "b/song" and so falls to Ffmpeg.
    const auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    ext = ascii_lower(ext);
    if (ext == "wav") return Route::Wav;
    if (ext == "flac") return Route::Flac;
    if (ext == "mp3") return Route::Mp3;
    return Route::Ffmpeg;
}

bool decode_samples(const std::filesystem::path& path, Route route, const TaskContext& ctx,
                    const SampleSink& sink) {
    // FFmpeg is handed the path itself, so this route branches off before the file is opened; the
    // others take ownership of the open handle.
    if (route == Route::Ffmpeg) return detail::decode_ffmpeg(path, ctx, sink);
    auto file = open_regular(path);
    if (!file) return false;
    switch (route) {
    case Route::Wav:
        return detail::decode_wav(std::move(*file), ctx, sink);
    case Route::Flac:
        return detail::decode_flac(std::move(*file), ctx, sink);
    case Route::Mp3:
        return detail::decode_mp3(std::move(*file), ctx, sink);
    case Route::Ffmpeg:
        break;
    }
    return false;
}

std::optional<Digest> audio_digest(const std::filesystem::path& path, Route route, const TaskContext& ctx) {
    Hasher hasher;
    const bool decoded = decode_samples(path, route, ctx, hasher.sink());
    // A stop discards the digest even if the decoder reported success.
    if (!decoded || ctx.stop.stop_requested()) return std::nullopt;
    return hasher.finish();
}

std::optional<Digest> digest_of(const SampleFormat& format, std::span<const unsigned char> samples) {
    Hasher hasher;
    hasher.format(format);
    hasher.samples(samples);
    return hasher.finish();
}

std::optional<Sha256Bytes> sha256(std::span<const unsigned char> bytes) {
    // Plain bytes without run framing, so empty input still has a digest here, unlike in
    // digest_of.
    Sha256 sha;
    sha.add(bytes);
    return sha.finish();
}

std::string sha256_hex(std::span<const unsigned char> bytes) {
    Sha256 sha;
    sha.add(bytes);
    return sha.hex();
}

} // namespace quill::audio
