#include "audio/digest.h"

#include "audio/decoders.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace quill::audio {

namespace {

struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
    void add(std::span<const unsigned char> bytes) {
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx.get(), out, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned i = 0; i < length; ++i) {
            text += digits[out[i] >> 4];
            text += digits[out[i] & 15];
        }
        return text;
    }
};

} // namespace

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
    const auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "wav") return Route::Wav;
    if (ext == "flac") return Route::Flac;
    if (ext == "mp3") return Route::Mp3;
    return Route::Ffmpeg;
}

bool decode_samples(const std::filesystem::path& path, Route route, const TaskContext& ctx,
                    const SampleSink& sink) {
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
    Sha256 sha;
    uint64_t bytes = 0;
    const bool decoded = decode_samples(path, route, ctx, [&](std::span<const unsigned char> piece) {
        sha.add(piece);
        bytes += piece.size();
    });
    if (!decoded || bytes == 0 || ctx.stop.stop_requested()) return std::nullopt;
    return Digest{sha.hex(), bytes};
}

std::string sha256_hex(std::span<const unsigned char> bytes) {
    Sha256 sha;
    sha.add(bytes);
    return sha.hex();
}

} // namespace quill::audio
