// MP3 through libmpg123, frame by frame, as signed 16-bit samples. Gapless trimming is off so
// that every decoded sample of every frame counts, and the library's own printouts are silenced:
// the one line on standard error is ours.
#include "audio/decoders.h"

#include "lib/log.h"

#include <mpg123.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace quill::audio::detail {

namespace {

struct HandleDeleter {
    void operator()(mpg123_handle* h) const {
        mpg123_close(h);
        mpg123_delete(h);
    }
};

bool force_signed_16(mpg123_handle* h) {
    if (mpg123_format_none(h) != MPG123_OK) return false;
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        if (mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK)
            return false;
    return true;
}

} // namespace

bool decode_mp3(OpenedFile file, const TaskContext& ctx, const SampleSink& sink) {
    static std::once_flag init;
    std::call_once(init, [] { mpg123_init(); });
    int err = MPG123_OK;
    std::unique_ptr<mpg123_handle, HandleDeleter> h(mpg123_new(nullptr, &err));
    if (!h) return false;
    mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_param(h.get(), MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    if (!force_signed_16(h.get()) || mpg123_open_fd(h.get(), file.handle.get()) != MPG123_OK) return false;

    std::vector<unsigned char> le;
    for (;;) {
        if (ctx.stop.stop_requested()) return false;
        off_t frame = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int rc = mpg123_decode_frame(h.get(), &frame, &audio, &bytes);
        if (rc == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            if (mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK) return false;
            sink.format(SampleFormat{static_cast<uint32_t>(rate), static_cast<uint16_t>(channels),
                                     SampleForm::Int16});
            continue;
        }
        if (rc != MPG123_OK) {
            // The end of the stream is reported like an error, so every file ends with this line.
            log::error(std::string("Error decoding MP3 frame: ") +
                       (rc == MPG123_DONE ? "Eof" : mpg123_strerror(h.get())));
            break;
        }
        if (bytes == 0) continue;
        le.resize(bytes & ~size_t{1});
        unsigned char* p = le.data();
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            int16_t sample;
            std::memcpy(&sample, audio + i, 2);
            p = put_le<2>(p, static_cast<uint16_t>(sample));
        }
        sink.samples(le);
    }
    return true;
}

} // namespace quill::audio::detail
