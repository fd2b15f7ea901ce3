#include "audio/fingerprint_cache.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace quill::audio {

namespace {

// The machine's own byte order: the cache never leaves the machine that wrote it.
class Writer {
public:
    template <typename T> void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        out_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    template <typename T> void put_all(const T* values, size_t count) {
        if (count == 0) return; // an empty vector's data() may be null
        out_.append(reinterpret_cast<const char*>(values), count * sizeof(T));
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    template <typename T> T get() {
        T value;
        get_all(&value, 1);
        return value;
    }
    template <typename T> void get_all(T* values, size_t count) {
        if (count > (in_.size() - at_) / sizeof(T)) throw std::invalid_argument("fingerprint too short");
        if (count == 0) return;
        std::memcpy(values, in_.data() + at_, count * sizeof(T));
        at_ += count * sizeof(T);
    }
    void finish() const {
        if (at_ != in_.size()) throw std::invalid_argument("fingerprint too long");
    }

private:
    std::string_view in_;
    size_t at_ = 0;
};

} // namespace

std::string to_bytes(const Fingerprint& fp) {
    Writer w;
    w.put(static_cast<uint8_t>(fp.kind));
    w.put(fp.samples);
    w.put(static_cast<uint32_t>(fp.words.size()));
    w.put_all(fp.words.data(), fp.words.size());
    w.put_all(fp.energy.data(), fp.energy.size());
    w.put(fp.profile);
    w.put(fp.outline);
    w.put(fp.head);
    w.put(fp.tail);
    w.put(fp.spectrum);
    w.put(fp.noise);
    w.put(fp.facts.rate);
    w.put(fp.facts.channels);
    w.put(fp.facts.depth);
    w.put(static_cast<uint8_t>(fp.facts.floating));
    w.put(fp.facts.level_db);
    return w.take();
}

Fingerprint from_bytes(std::string_view bytes) {
    Reader r(bytes);
    Fingerprint fp;
    const auto kind = r.get<uint8_t>();
    if (kind > static_cast<uint8_t>(SoundKind::Silent)) throw std::invalid_argument("fingerprint kind");
    fp.kind = static_cast<SoundKind>(kind);
    fp.samples = r.get<uint32_t>();
    const auto frames = r.get<uint32_t>();
    if (frames > Fingerprint::max_frames) throw std::invalid_argument("fingerprint frames");
    fp.words.resize(frames);
    fp.energy.resize(frames);
    r.get_all(fp.words.data(), frames);
    r.get_all(fp.energy.data(), frames);
    fp.profile = r.get<decltype(fp.profile)>();
    fp.outline = r.get<decltype(fp.outline)>();
    fp.head = r.get<decltype(fp.head)>();
    fp.tail = r.get<decltype(fp.tail)>();
    fp.spectrum = r.get<decltype(fp.spectrum)>();
    fp.noise = r.get<NoiseFloor>();
    fp.facts.rate = r.get<uint32_t>();
    fp.facts.channels = r.get<uint16_t>();
    fp.facts.depth = r.get<uint8_t>();
    fp.facts.floating = r.get<uint8_t>() != 0;
    fp.facts.level_db = r.get<float>();
    r.finish();
    return fp;
}

Fingerprint CacheCodec<Fingerprint>::read(SQLite::Statement& row, int first) {
    const SQLite::Column column = row.getColumn(first);
    return from_bytes(
        std::string_view(static_cast<const char*>(column.getBlob()), static_cast<size_t>(column.getBytes())));
}

void CacheCodec<Fingerprint>::bind(SQLite::Statement& insert, int first, const Fingerprint& fp) {
    const std::string bytes = to_bytes(fp);
    insert.bind(first, bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace quill::audio
