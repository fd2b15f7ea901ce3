/*
 * WAV files are built in memory from the inside out: the helpers encode each number and frame each
 * chunk, and the result is joined under one RIFF header without touching the disk. The sample
 * bytes come from the caller, who can make them here from integers. The remaining functions start
 * external programs and turn a nonzero exit into an exception, so a test stops where its input
 * could not be made.
 */
#include "support/audio.h"

#include "platform/child_process.h"
#include "support/library.h"

#include <stdexcept>

namespace quill::test {

namespace {

// Low byte first: le(44100, 4) is 0xAC44 and gives 44 AC 00 00. Higher bytes are dropped, so a
// negative sample cast to unsigned keeps its two's complement form: -2 in 2 bytes is FE FF.
std::string le(uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// The size field leaves out the pad byte: "odd" states 3 and takes 4 + 4 + 3 + 1 = 12 bytes.
std::string chunk(const std::string& id, const std::string& body) {
    std::string out = id + le(body.size(), 4) + body;
    if (body.size() % 2) out += '\0';
    return out;
}

} // namespace

std::string wav_file(const WavFormat& f, const std::string& data, WavLayout layout,
                     int64_t stated_data_size) {
    const unsigned block = f.channels * (f.container_bits / 8);
    std::string fmt = le(f.tag, 2) + le(f.channels, 2) + le(f.rate, 4) + le(uint64_t{f.rate} * block, 4) +
                      le(block, 2) + le(f.container_bits, 2);
    if (f.tag == 0xFFFE) {
        // KSDATAFORMAT_SUBTYPE_PCM or _IEEE_FLOAT: the format code, then the fixed GUID tail.
        const std::string tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
        // The 22 bytes announced are valid bits (2), channel mask (4), format code (2) and tail
        // (14). Mask 3 is front left and right, 4 front centre.
        fmt += le(22, 2) + le(f.valid_bits ? f.valid_bits : f.container_bits, 2) +
               le(f.channels == 2 ? 3 : 4, 4) + le(f.float_subformat ? 3 : 1, 2) + tail;
    }
    std::string body = "WAVE";
    if (layout == WavLayout::Metadata) body += chunk("LIST", std::string("INFOINAM\x06\0\0\0Take 1", 18));
    body += chunk("fmt ", fmt);
    if (layout == WavLayout::Metadata) body += chunk("junk", "odd");
    // Framed by hand because chunk() would write the true size; the pad byte still follows the
    // real data.
    std::string data_chunk =
        "data" + le(stated_data_size >= 0 ? static_cast<uint64_t>(stated_data_size) : data.size(), 4) + data;
    if (data.size() % 2) data_chunk += '\0';
    body += data_chunk;
    if (layout == WavLayout::Metadata && stated_data_size < 0) body += chunk("bext", std::string(40, 'b'));
    return "RIFF" + le(body.size(), 4) + body;
}

std::string pcm_bytes(const std::vector<int32_t>& values, unsigned bits, unsigned container_bits,
                      unsigned char fill) {
    std::string out;
    for (int32_t v : values) {
        // 8-bit samples are unsigned around 128: -128 becomes 0 and 127 becomes 255.
        if (bits == 8)
            out += static_cast<char>(v + 128);
        else if (container_bits == 32 && bits == 24)
            out += le(static_cast<uint32_t>(v), 3) + static_cast<char>(fill);
        else
            out += le(static_cast<uint32_t>(v), static_cast<int>(bits / 8));
    }
    return out;
}

std::string int32_le(const std::vector<int32_t>& values) {
    std::string out;
    for (int32_t v : values) out += le(static_cast<uint32_t>(v), 4);
    return out;
}

void run_tool(const std::vector<std::string>& argv) {
    if (run_process(argv) != 0) throw std::runtime_error("tool failed: " + argv[0] + " " + argv.back());
}

std::string read_tool(const std::vector<std::string>& argv) {
    std::string out;
    const auto run = platform::run_child(
        argv,
        [&](std::string_view piece) {
            out += piece;
            return true;
        },
        std::stop_token{});
    if (run.exit_status != 0) throw std::runtime_error("tool failed: " + argv[0] + " " + argv.back());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

void ffmpeg_convert(const std::filesystem::path& input, const std::filesystem::path& output,
                    const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", input.string()};
    // ffmpeg applies options to the next file named, so `extra` must stand between input and
    // output to shape the output.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(output.string());
    run_tool(argv);
}

} // namespace quill::test
