// Every other type through an FFmpeg child. The input is "file:" + the absolute path, so a path
// that reads like "concat:..." or "http:..." can only ever name a file.
#include "audio/decoders.h"

#include "platform/child_process.h"

#include <cstdlib>
#include <system_error>

namespace quill::audio {

std::string ffmpeg_program() {
    if (const char* named = std::getenv("QUILLMATE_FFMPEG"); named && *named) return named;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
        const auto bundled = cwd / "assets" / "ffmpeg" / "ffmpeg";
        if (std::filesystem::is_regular_file(bundled, ec)) return bundled.string();
    }
    return "ffmpeg";
}

namespace detail {

bool decode_ffmpeg(const std::filesystem::path& path, const TaskContext& ctx, const SampleSink& sink) {
    if (!open_regular(path)) return false;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return false;
    const SampleFormat normalised{16000, 1, SampleForm::Float32, true};
    const std::vector<std::string> argv{ffmpeg_program(),
                                        "-i",
                                        "file:" + absolute.string(),
                                        "-ar",
                                        std::to_string(normalised.rate),
                                        "-ac",
                                        std::to_string(normalised.channels),
                                        "-f",
                                        "f32le",
                                        "-vn",
                                        "-map_metadata",
                                        "-1",
                                        "-"};
    sink.format(normalised);
    const auto run = platform::run_child(
        argv,
        [&](std::string_view piece) {
            sink.samples(std::span(reinterpret_cast<const unsigned char*>(piece.data()), piece.size()));
            return true;
        },
        ctx.stop, platform::ChildOptions{.discard_stderr = true});
    // The exit status is not examined: whatever FFmpeg wrote is the result.
    return run.started && !run.stopped;
}

} // namespace detail

} // namespace quill::audio
