// Test support: WAV files written byte by byte, so every field and chunk a test cares about is
// explicit, and other formats converted from them with the flac and ffmpeg tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quill::test {

enum class WavLayout {
    Plain,    // "fmt " then "data"
    Metadata, // LIST before "fmt ", an odd-sized chunk (with its pad byte) before "data", one after
};

struct WavFormat {
    uint16_t tag = 1; // 1 integer PCM, 3 IEEE float, 0xFFFE extensible
    uint16_t channels = 1;
    uint16_t container_bits = 16; // bits of one sample in the file
    uint16_t valid_bits = 0;      // extensible only; 0: the container's
    bool float_subformat = false; // extensible only
    uint32_t rate = 44100;        // frames per second
};

// A whole WAV file around `data` (the sample bytes as they lie in the file). `stated_data_size`
// overrides the data chunk's size field (to state more than the file holds).
std::string wav_file(const WavFormat& format, const std::string& data, WavLayout layout = WavLayout::Plain,
                     int64_t stated_data_size = -1);

// Sample bytes of integer `values` as the file stores them at `bits` (8: unsigned, else signed
// little-endian); with `container_bits` 32 and `bits` 24 the high byte is filled with `fill`.
std::string pcm_bytes(const std::vector<int32_t>& values, unsigned bits, unsigned container_bits = 0,
                      unsigned char fill = 0);

// Every value as 4 bytes little-endian, the digest's form for integer routes.
std::string int32_le(const std::vector<int32_t>& values);

// Runs `argv`; throws std::runtime_error unless it exits with 0.
void run_tool(const std::vector<std::string>& argv);

// Runs `argv` and returns its standard output without the trailing newline; throws
// std::runtime_error unless it exits with 0.
std::string read_tool(const std::vector<std::string>& argv);

// Converts `input` with ffmpeg to `output` (format by its extension), adding `extra` arguments.
void ffmpeg_convert(const std::filesystem::path& input, const std::filesystem::path& output,
                    const std::vector<std::string>& extra = {});

} // namespace quill::test
