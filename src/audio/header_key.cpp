/*
 * Builds a HeaderKey from the sample count and form that the WAV or FLAC header states. A count of
 * zero gives no key, as a file without samples has no digest either.
 */
#include "audio/header_key.h"

#include "audio/decoders.h"

namespace quill::audio {

std::optional<HeaderKey> header_key(const std::filesystem::path& path, Route route) {
    if (route != Route::Wav && route != Route::Flac) return std::nullopt;
    auto file = open_regular(path);
    if (!file) return std::nullopt;
    auto stated = route == Route::Wav ? detail::wav_stated_samples(std::move(*file))
                                      : detail::flac_stated_samples(std::move(*file));
    if (!stated || stated->samples == 0) return std::nullopt;
    return HeaderKey{stated->form, stated->samples};
}

} // namespace quill::audio
