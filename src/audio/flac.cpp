// FLAC through libFLAC's stream decoder. Any decoder error fails the whole file, and so does a
// stream that ends before the total its STREAMINFO states, so a stated total is exactly the number
// of samples a successful decode delivers.
#include "audio/decoders.h"

#include <FLAC/stream_decoder.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace quill::audio::detail {

namespace {

struct Run {
    const TaskContext* ctx = nullptr;
    const SampleSink* sink = nullptr;
    bool failed = false;
    bool have_info = false;
    uint64_t stated_total = 0; // frames; 0 when unknown
    unsigned channels = 0;
    uint64_t frames = 0;
    std::vector<unsigned char> out;
};

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* data) {
    auto& run = *static_cast<Run*>(data);
    if (run.failed || run.ctx->stop.stop_requested()) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const unsigned channels = frame->header.channels;
    const unsigned block = frame->header.blocksize;
    run.out.resize(static_cast<size_t>(block) * channels * 4);
    unsigned char* p = run.out.data();
    for (unsigned i = 0; i < block; ++i)
        for (unsigned ch = 0; ch < channels; ++ch) p = put_le<4>(p, static_cast<uint32_t>(buffer[ch][i]));
    // Every frame states its own rate and channels; the digest notes only changes.
    run.sink->format(
        SampleFormat{frame->header.sample_rate, static_cast<uint16_t>(channels), SampleForm::Int32});
    run.sink->samples(run.out);
    run.frames += block;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data) {
    auto& run = *static_cast<Run*>(data);
    if (block->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    run.have_info = true;
    run.stated_total = block->data.stream_info.total_samples;
    run.channels = block->data.stream_info.channels;
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    static_cast<Run*>(data)->failed = true;
}

struct DecoderDeleter {
    void operator()(FLAC__StreamDecoder* d) const {
        FLAC__stream_decoder_finish(d); // also closes the FILE it was given
        FLAC__stream_decoder_delete(d);
    }
};
using Decoder = std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter>;

// Nothing when the stream cannot be opened; the FILE (and so the descriptor) then is closed too.
Decoder open_decoder(OpenedFile file, Run& run) {
    FILE* f = ::fdopen(file.handle.get(), "rb");
    if (!f) return nullptr;
    file.handle.release();
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    Decoder decoder(FLAC__stream_decoder_new());
    if (!decoder) {
        std::fclose(f);
        return nullptr;
    }
    FLAC__stream_decoder_set_metadata_respond(decoder.get(), FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (FLAC__stream_decoder_init_FILE(decoder.get(), f, on_write, on_metadata, on_error, &run) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        std::fclose(f); // init leaves the FILE alone when it fails
        decoder.reset();
    }
    return decoder;
}

} // namespace

bool decode_flac(OpenedFile file, const TaskContext& ctx, const SampleSink& sink) {
    Run run;
    run.ctx = &ctx;
    run.sink = &sink;
    Decoder decoder = open_decoder(std::move(file), run);
    if (!decoder) return false;
    const bool ended = FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
    if (!ended || run.failed || !run.have_info || ctx.stop.stop_requested()) return false;
    if (FLAC__stream_decoder_get_state(decoder.get()) != FLAC__STREAM_DECODER_END_OF_STREAM) return false;
    return run.stated_total == 0 || run.frames == run.stated_total;
}

std::optional<StatedSamples> flac_stated_samples(OpenedFile file) {
    const uint64_t file_size = file.stamp.size;
    TaskContext ctx;
    const SampleSink none{[](const SampleFormat&) {}, [](std::span<const unsigned char>) {}};
    Run run;
    run.ctx = &ctx;
    run.sink = &none;
    Decoder decoder = open_decoder(std::move(file), run);
    if (!decoder || !FLAC__stream_decoder_process_until_end_of_metadata(decoder.get())) return std::nullopt;
    if (run.failed || !run.have_info || run.stated_total == 0 || run.channels == 0) return std::nullopt;
    // A frame takes at least 10 bytes and holds at most 65535 samples per channel.
    if (run.stated_total > (file_size / 10 + 1) * 65535) return std::nullopt;
    return StatedSamples{run.stated_total * run.channels, SampleForm::Int32};
}

} // namespace quill::audio::detail
