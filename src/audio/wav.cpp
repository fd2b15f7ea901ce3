// WAV through libsndfile. Its integer reads are left-justified in 32 bits, so shifting right by
// (32 - bits) gives back the file's own sample values; float files are read as their own floats.
#include "audio/decoders.h"

#include "lib/log.h"

#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace quill::audio::detail {

namespace {

// How a file's samples are read and brought to the output form. file_bytes is the width in the
// file, not in the output: a 16-bit sample takes 2 bytes there and 4 when delivered.
struct Layout {
    SampleForm form = SampleForm::Int32; // what libsndfile's reads give: int, float or double
    int shift = 0;                       // right shift that undoes libsndfile's left justification
    bool low24_of_32 = false;            // 24 valid bits in a 4-byte container: the low three bytes count
    unsigned file_bytes = 0;             // bytes of one sample in the file
};

uint32_t le32(const unsigned char* p) {
    // The top byte is made unsigned before the shift, since a value of 0x80 or more would not fit
    // a signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// libsndfile hides wValidBitsPerSample, so the first "fmt " chunk is read here. Every chunk size
// is checked against the file's size before it is skipped.
bool valid24_in_32(int fd, uint64_t file_size) {
    // pread leaves the descriptor's offset alone, so libsndfile later starts from the same
    // position as if nothing had been read.
    std::array<unsigned char, 12> riff{};
    if (::pread(fd, riff.data(), riff.size(), 0) != 12 || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        return false;
    uint64_t offset = 12;
    // The cap bounds the work on a file made of many tiny chunks: an empty one moves the offset by
    // just 8 bytes.
    for (int chunks = 0; chunks < 10000 && offset + 8 <= file_size; ++chunks) {
        std::array<unsigned char, 8> head{};
        if (::pread(fd, head.data(), 8, static_cast<off_t>(offset)) != 8) return false;
        uint64_t size = le32(head.data() + 4);
        if (std::memcmp(head.data(), "fmt ", 4) == 0) {
            std::array<unsigned char, 24> fmt{};
            // The valid-bits field lies at offset 18, so a plain 16-byte or 18-byte chunk does not
            // have it and means no.
            if (size < fmt.size() ||
                ::pread(fd, fmt.data(), fmt.size(), static_cast<off_t>(offset + 8)) != 24)
                return false;
            // The extensible format tag, 32 container bits and 24 valid bits.
            return le16(fmt.data()) == 0xFFFE && le16(fmt.data() + 14) == 32 && le16(fmt.data() + 18) == 24;
        }
        // Chunks are padded to an even length: size 5 takes 8 + 5 + 1 = 14 bytes. The sum is
        // 64-bit, so a size near 2^32 does not wrap round to an earlier offset.
        offset += 8 + size + (size & 1);
    }
    return false;
}

std::optional<Layout> layout_of(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) return std::nullopt;
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
        // 8-bit files are unsigned, with 0x80 as silence. libsndfile centres them, so byte 0xFF is
        // read as 0x7F000000 and the shift gives 127.
        return Layout{SampleForm::Int32, 24, false, 1};
    case SF_FORMAT_PCM_16:
        return Layout{SampleForm::Int32, 16, false, 2};
    case SF_FORMAT_PCM_24:
        return Layout{SampleForm::Int32, 8, false, 3};
    case SF_FORMAT_PCM_32:
        return Layout{SampleForm::Int32, 0, false, 4};
    case SF_FORMAT_FLOAT:
        return Layout{SampleForm::Float32, 0, false, 4};
    case SF_FORMAT_DOUBLE:
        return Layout{SampleForm::Float64, 0, false, 8};
    default:
        return std::nullopt; // compressed WAV (ADPCM, A-law, ...) is not this route's
    }
}

// The values' own IEEE 754 bits, little-endian.
template <typename Bits, typename T>
unsigned char* put_ieee(unsigned char* out, const T* values, size_t count) {
    static_assert(sizeof(Bits) == sizeof(T));
    for (size_t i = 0; i < count; ++i) {
        Bits bits;
        // Copies the bits without converting the number, so negative zero and NaN payloads survive
        // this step. 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
        std::memcpy(&bits, &values[i], sizeof bits);
        out = put_le<sizeof(Bits)>(out, bits);
    }
    return out;
}

class WavReader {
public:
    // Takes the descriptor; libsndfile closes it.
    explicit WavReader(OpenedFile file) : size_(file.stamp.size) {
        int fd = file.handle.get();
        // Has to come before the next line, which gives the descriptor away.
        bool low24 = valid24_in_32(fd, size_);
        sf_ = sf_open_fd(file.handle.release(), SFM_READ, &info_, SF_TRUE);
        if (!sf_) return;
        layout_ = layout_of(info_.format);
        // Among the integer layouts a shift of 0 means 32-bit PCM, the one case with a 4-byte
        // container.
        if (layout_ && layout_->shift == 0 && layout_->form == SampleForm::Int32)
            layout_->low24_of_32 = low24;
        // Zero channels would make decode() divide by zero, and a negative frame count would turn
        // huge in frames().
        if (info_.channels <= 0 || info_.frames < 0) layout_.reset();
    }
    ~WavReader() {
        if (sf_) sf_close(sf_);
    }
    // A copy would close the same SNDFILE twice.
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // Must be true before layout() or decode() is used, as both dereference layout_.
    bool ok() const { return sf_ && layout_; }
    const Layout& layout() const { return *layout_; }
    uint64_t frames() const { return static_cast<uint64_t>(info_.frames); }
    unsigned channels() const { return static_cast<unsigned>(info_.channels); }
    uint64_t file_size() const { return size_; }

    bool decode(const TaskContext& ctx, const SampleSink& sink) {
        // Aims at 16384 values a read in whole frames: 8192 frames for stereo, 3276 frames (16380
        // values) for 5 channels. The lower bound of 1 keeps the loop moving if there are more
        // channels than that.
        const size_t per_read = std::max<size_t>(1, 16384 / channels());
        const size_t values = per_read * channels();
        // 8 bytes is the widest form, Float64, so the buffer fits the others as well.
        std::vector<unsigned char> out(values * 8);
        std::vector<int32_t> ints(layout().form == SampleForm::Int32 ? values : 0);
        std::vector<float> floats(layout().form == SampleForm::Float32 ? values : 0);
        std::vector<double> doubles(layout().form == SampleForm::Float64 ? values : 0);
        sink.format(SampleFormat{static_cast<uint32_t>(info_.samplerate), static_cast<uint16_t>(channels()),
                                 layout().form});
        uint64_t left = frames();
        while (left > 0) {
            if (ctx.stop.stop_requested()) return false;
            const sf_count_t want = static_cast<sf_count_t>(std::min<uint64_t>(left, per_read));
            sf_count_t got = 0;
            unsigned char* p = out.data();
            switch (layout().form) {
            case SampleForm::Int32:
                got = sf_readf_int(sf_, ints.data(), want);
                for (size_t i = 0; i < static_cast<size_t>(got) * channels(); ++i) {
                    // The shift keeps the sign. A 16-bit sample of 1000 is read as 65536000 and
                    // comes back as 1000.
                    int32_t v = ints[i] >> layout().shift;
                    // Drops the container's top byte and extends the sign from bit 23: 0x12FFFFFF
                    // becomes 0xFFFFFF00, then -1.
                    if (layout().low24_of_32) v = static_cast<int32_t>(static_cast<uint32_t>(v) << 8) >> 8;
                    p = put_le<4>(p, static_cast<uint32_t>(v));
                }
                break;
            case SampleForm::Float32:
                got = sf_readf_float(sf_, floats.data(), want);
                p = put_ieee<uint32_t>(p, floats.data(), static_cast<size_t>(got) * channels());
                break;
            case SampleForm::Float64:
                got = sf_readf_double(sf_, doubles.data(), want);
                p = put_ieee<uint64_t>(p, doubles.data(), static_cast<size_t>(got) * channels());
                break;
            case SampleForm::Int16:
                return false; // no layout reads 16-bit values
            }
            // Comes before the test of `got`, so a short read's samples are delivered. A read of
            // nothing leaves p at the start and sends nothing.
            if (p != out.data()) sink.samples(std::span<const unsigned char>(out.data(), p));
            if (got <= 0) {
                const char* why =
                    sf_error(sf_) != SF_ERR_NO_ERROR ? sf_strerror(sf_) : "unexpected end of file";
                log::error(std::string("Error reading sample: ") + why);
                // Leaves the loop but still returns true, so a file that ends early is digested up
                // to this point.
                break;
            }
            // A read may give fewer frames than asked for; the loop then asks for the rest.
            left -= static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    SF_INFO info_{};
    SNDFILE* sf_ = nullptr;
    std::optional<Layout> layout_;
    uint64_t size_ = 0;
};

} // namespace

bool decode_wav(OpenedFile file, const TaskContext& ctx, const SampleSink& sink) {
    WavReader reader(std::move(file));
    return reader.ok() && reader.decode(ctx, sink);
}

std::optional<StatedSamples> wav_stated_samples(OpenedFile file) {
    WavReader reader(std::move(file));
    if (!reader.ok()) return std::nullopt;
    // libsndfile already clips a data chunk that claims more than the file holds; this is a guard.
    const uint64_t fits = reader.file_size() / reader.layout().file_bytes;
    // Frames are checked alone first, which bounds them before they are multiplied. With 1000
    // bytes of 2-byte samples, `fits` is 500: 250 stereo frames pass, 251 would need 502 values
    // and are refused. file_bytes is at least 1 in every layout, so the division above is defined.
    if (reader.frames() > fits || reader.frames() * reader.channels() > fits) return std::nullopt;
    const uint64_t samples = reader.frames() * reader.channels();
    return StatedSamples{samples, reader.layout().form};
}

} // namespace quill::audio::detail
