/*
 * Turns a fingerprint into a flat string of bytes and back, and builds two stores on that form.
 * The codec at the end puts the bytes into one blob column, while print_key hashes them into the
 * short keys under which SamenessCache files its outcomes. A SamenessCache starts with open(),
 * which loads the last run's outcomes sorted; find() searches those, put() only queues new ones,
 * and commit() writes the queue to SQLite and makes it the searchable set.
 */
#include "audio/fingerprint_cache.h"

#include "audio/digest.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace quill::audio {

namespace {

// The machine's own byte order: the cache never leaves the machine that wrote it.
class Writer {
public:
    template <typename T> void put(const T& value) {
        // Raw bytes are copied, so a type that owns memory, such as a vector, would store its
        // pointers instead of its contents.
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

// Reads values in the order Writer put them. at_ never passes the end of in_, so the subtraction
// in get_all cannot wrap.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    template <typename T> T get() {
        T value;
        get_all(&value, 1);
        return value;
    }
    template <typename T> void get_all(T* values, size_t count) {
        // Dividing what is left, rather than multiplying count, keeps a huge count from
        // overflowing and passing the test.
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

// The order here is the byte form: from_bytes must read the same fields in the same order and
// widths, and a change to either calls for a new schema_version. n frames take 595 + 5n bytes, so
// 4595 at the full 800.
std::string to_bytes(const Fingerprint& fp) {
    Writer w;
    w.put(static_cast<uint8_t>(fp.kind));
    w.put(fp.samples);
    // One count serves both vectors, so energy must be as long as words; otherwise from_bytes
    // would take the later fields from the wrong place.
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
    // Tested before the resizes, so that a damaged count cannot ask for gigabytes.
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
    // Read as a byte and compared, since a bool holding anything but 0 or 1 is undefined
    // behaviour.
    fp.facts.floating = r.get<uint8_t>() != 0;
    fp.facts.level_db = r.get<float>();
    r.finish();
    return fp;
}

// The bytes include the facts, so the same sound at another file rate or depth gets another key.
// The key is the first 16 of the digest's 32 bytes.
std::optional<PrintKey> print_key(const Fingerprint& fp) {
    const std::string bytes = to_bytes(fp);
    const auto digest = sha256({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    if (!digest) return std::nullopt;
    PrintKey key{};
    std::copy_n(digest->begin(), key.size(), key.begin());
    return key;
}

namespace {

// Two 16-byte keys and one byte for the answer: 33 bytes an outcome.
constexpr size_t outcome_bytes = 2 * sizeof(PrintKey) + 1;

SQLite::Database connect_sameness(const std::filesystem::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.setBusyTimeout(ConnectionPool::busy_timeout_ms);
    // The CHECK holds the table to a single row, which lets commit() replace the whole set in one
    // statement.
    db.exec("CREATE TABLE IF NOT EXISTS outcomes (id INTEGER PRIMARY KEY CHECK (id = 1), "
            "prints INTEGER NOT NULL, sameness INTEGER NOT NULL, data BLOB NOT NULL)");
    return db;
}

} // namespace

std::filesystem::path SamenessCache::default_file() {
    return platform::data_folder() / "audio_sameness.sqlite";
}

SamenessCache SamenessCache::open(const std::filesystem::path& file) {
    std::error_code ec;
    // The error code goes unread: if the folder could not be made, opening the database below
    // fails and throws.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    SamenessCache cache(file);
    try {
        SQLite::Database db = connect_sameness(file);
        SQLite::Statement row(db, "SELECT prints, sameness, data FROM outcomes WHERE id = 1");
        // With no row, or one written under another version, kept_ stays empty and every pair is
        // verified anew.
        if (row.executeStep() && row.getColumn(0).getInt() == CacheCodec<Fingerprint>::schema_version &&
            row.getColumn(1).getInt() == sameness_version) {
            const SQLite::Column data = row.getColumn(2);
            const auto* bytes = static_cast<const unsigned char*>(data.getBlob());
            const auto size = static_cast<size_t>(data.getBytes());
            // A blob of 66 bytes gives two outcomes; one of 67 is no whole number of them and is
            // ignored.
            if (size % outcome_bytes == 0) {
                cache.kept_.resize(size / outcome_bytes);
                for (size_t i = 0; i < cache.kept_.size(); ++i) {
                    const unsigned char* p = bytes + i * outcome_bytes;
                    std::copy_n(p, cache.kept_[i].pair.size(), cache.kept_[i].pair.begin());
                    cache.kept_[i].same = p[outcome_bytes - 1] != 0;
                }
                // find() searches by halves and needs this order, whatever order the blob had.
                std::sort(cache.kept_.begin(), cache.kept_.end());
            }
        }
    } catch (const SQLite::Exception& e) {
        throw DbError(e, "open sameness cache: ");
    }
    return cache;
}

SamenessCache::Outcome SamenessCache::outcome(const PrintKey& a, const PrintKey& b, bool same) {
    Outcome o{{}, same};
    std::copy(a.begin(), a.end(), o.pair.begin());
    std::copy(b.begin(), b.end(), o.pair.begin() + a.size());
    return o;
}

std::optional<bool> SamenessCache::find(const PrintKey& a, const PrintKey& b) const {
    // The false is a filler: ordering looks at the pair alone. The keys are joined in the order
    // given, so (b, a) does not find what was put as (a, b).
    const Outcome key = outcome(a, b, false);
    const auto it = std::lower_bound(kept_.begin(), kept_.end(), key);
    if (it == kept_.end() || it->pair != key.pair) return std::nullopt;
    return it->same;
}

void SamenessCache::put(const PrintKey& a, const PrintKey& b, bool same) {
    // Not visible to find() until commit().
    pending_.push_back(outcome(a, b, same));
}

// The new set replaces the old one instead of joining it, so an outcome that find() returned must
// be put again to outlast this call. The queue is emptied at once, even if nothing is written or
// the write throws.
size_t SamenessCache::commit() {
    std::vector<Outcome> outcomes;
    outcomes.swap(pending_);
    std::sort(outcomes.begin(), outcomes.end());
    // Sorting has brought repeats of a pair together and one of each stays. Which one is
    // unspecified, so repeats should carry the same answer.
    outcomes.erase(std::unique(outcomes.begin(), outcomes.end(),
                               [](const Outcome& x, const Outcome& y) { return x.pair == y.pair; }),
                   outcomes.end());
    // This equality also compares the answers, so a pair whose answer changed does get written.
    if (outcomes.empty() || outcomes == kept_) return 0;
    std::string data;
    data.reserve(outcomes.size() * outcome_bytes);
    for (const Outcome& o : outcomes) {
        data.append(reinterpret_cast<const char*>(o.pair.data()), o.pair.size());
        data += static_cast<char>(o.same ? 1 : 0);
    }
    try {
        SQLite::Database db = connect_sameness(file_);
        SQLite::Statement insert(db, "INSERT OR REPLACE INTO outcomes (id, prints, sameness, data) "
                                     "VALUES (1, ?, ?, ?)");
        insert.bind(1, CacheCodec<Fingerprint>::schema_version);
        insert.bind(2, sameness_version);
        insert.bind(3, data.data(), static_cast<int>(data.size()));
        insert.exec();
    } catch (const SQLite::Exception& e) {
        throw DbError(e, "write sameness cache: ");
    }
    // Reached only after the insert succeeded, so after a throw find() still answers from the old
    // set.
    kept_ = std::move(outcomes);
    return kept_.size();
}

Fingerprint CacheCodec<Fingerprint>::read(SQLite::Statement& row, int first) {
    const SQLite::Column column = row.getColumn(first);
    // The view points into SQLite's own memory, valid only while the row stays current; from_bytes
    // copies everything out.
    return from_bytes(
        std::string_view(static_cast<const char*>(column.getBlob()), static_cast<size_t>(column.getBytes())));
}

void CacheCodec<Fingerprint>::bind(SQLite::Statement& insert, int first, const Fingerprint& fp) {
    const std::string bytes = to_bytes(fp);
    // bind copies the blob, which matters because bytes is gone before the caller runs the
    // statement.
    insert.bind(first, bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace quill::audio
