// gen_library: writes a synthetic Soundminer V6 library database for tests and benchmarks.
//
// Usage:
//   gen_library [--rows N] [--seed S] [--extensions-null] [--empty] [--wal] [--quiet]
//               [--dup-percent P] [--scatter] [--columns W] OUT.sqlite
//   gen_library --help   (this usage on standard output, exit code 0)
//
//   --rows N            rows of wavlibmetadata to write (default 1000)
//   --seed S            seed of the generator (default 1); the same N and S give the same rows,
//                       on every platform (the generator uses its own splitmix64, no <random>
//                       distributions)
//   --extensions-null   every AudioFileType is NULL (otherwise about 2% are)
//   --empty             create the tables with no rows (same as --rows 0)
//   --wal               leave the file in WAL journal mode (the default is the rollback journal,
//                       journal_mode DELETE, as Soundminer writes it)
//   --quiet             print nothing on success
//   --dup-percent P     about P % of the rows are exact duplicates (same Filename, Duration,
//                       Channels): the share of rows in Basic's groups (default: about 18 %)
//   --scatter           rows of one group land far apart: row ids are a fixed permutation of
//                       1..N instead of the order the rows are made in
//   --columns W         W columns in all (at least 30): the extra ones are text columns
//                       Extra01, Extra02, ... holding short notes
//
// Without the last three options the rows are exactly those of earlier versions.
//
// An existing OUT (and its -journal, -wal, -shm files) is replaced. On success the last line on
// standard output is "gen_library: wrote N rows to OUT in S.SSS s". Exit code 0 on success, 1 on
// a failure (message on standard error), 2 on a usage error.
//
// The file holds:
//   - wavlibmetadata: Filename, Pathname (folder, ends in "/"), FilePath (Pathname + Filename),
//     Duration (text "HH:MM:SS.mmm", about 1% NULL), AudioFileType ("WAV", "AIF", "MP3", "FLAC",
//     about 2% NULL), Channels, SampleRate, BitDepth (integers), Description (some NULL, some
//     empty), Library, BWDate and ScannedDate (text "%Y-%m-%d %H:%M:%S", some BWDate NULL/empty),
//     the extra metadata columns Category, SubCategory, CatID, Keywords, Manufacturer, Designer,
//     Notes, Show, TrackTitle, Microphone, RecMedium, FXName, and the hidden columns _Dirty,
//     _FileSize, _LastMod, _DataOffset. Rows have the implicit rowid, numbered from 1.
//   - wavlibrdb_Pathname(Pathname): every folder used, once.
//
// Rows come in groups, so every kind of duplicate the search stages look for is present:
//   - single files (most rows), names made unique by a serial number;
//   - exact duplicates: the same Filename, Duration, Channels, SampleRate and BitDepth in 2-3
//     different folders, one of them usually below a ".../LIBRARY/..." folder;
//   - numbered variants: "Door Slam 000042.wav", "Door Slam 000042.1.wav", "... .2.wav";
//   - ".M" variants: "Door Slam 000042.M.wav" beside the plain name;
//   - AudioSuite-tagged copies: "Door Slam 000042-1eqa_.wav", "Door Slam 000042-RVRS_01.wav";
//   - a few names with non-ASCII letters ("Café", "Straße", "雨").
//
// Writing is fast: one transaction, one prepared INSERT with static bindings, journal_mode=OFF
// and synchronous=OFF on the file being created (a generated file, never a user's library).
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// [SECTION] Deterministic random numbers

struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
    bool chance(unsigned percent_times_10) { return below(1000) < percent_times_10; }
    template <typename T, size_t N> const T& pick(const std::array<T, N>& a) { return a[below(N)]; }
};

// [SECTION] Word lists

using Sv = std::string_view;

constexpr std::array<Sv, 24> k_subjects = {"Door",  "Car",  "Glass",     "Footsteps",  "Wind",   "Rain",
                                           "Crowd", "Gun",  "Explosion", "Metal",      "Water",  "Fire",
                                           "Bird",  "Dog",  "Train",     "Helicopter", "Whoosh", "Impact",
                                           "Paper", "Keys", "Thunder",   "Engine",     "Cloth",  "Bell"};
constexpr std::array<Sv, 20> k_actions = {"Slam", "Pass By", "Break",  "Walk",   "Gust",    "Drip",  "Cheer",
                                          "Shot", "Debris",  "Scrape", "Splash", "Crackle", "Chirp", "Bark",
                                          "Horn", "Flyby",   "Hit",    "Rustle", "Jingle",  "Rumble"};
constexpr std::array<Sv, 16> k_qualities = {"Wood",     "Hard", "Soft",  "Close", "Distant", "Heavy",
                                            "Light",    "Fast", "Slow",  "Large", "Small",   "Interior",
                                            "Exterior", "Long", "Short", "Medium"};
// Letters outside ASCII appear in a few names, as they do in real libraries.
constexpr std::array<Sv, 6> k_unicode = {"Café", "Straße", "雨", "Ñandú", "Öl Fass", "Crème"};
constexpr std::array<Sv, 10> k_tags = {"-1eqa_", "-RVRS_", "-NORM_", "-GAIN_", "-PSh_",
                                       "-VSPD_", "-TCEX_", "-DUPL_", "-AVrP_", "-Dn_"};
constexpr std::array<Sv, 8> k_roots = {"/Volumes/SFX/LIBRARY/",
                                       "/Volumes/SFX/LIBRARIES/BBC/",
                                       "/Volumes/Archive/KESTREL RECORDINGS/",
                                       "/Users/sound/Audio Files/",
                                       "/Volumes/Projects/SHOWS/Halvard/EDIT/",
                                       "/Volumes/SFX/CREATED SFX/",
                                       "/Volumes/Pulls/PULLS/",
                                       "/Volumes/SFX/Hollywood Edge LIBRARY/"};
constexpr std::array<Sv, 8> k_libraries = {"Hollywood Edge",    "BBC",       "Kestrel", "Sound Ideas", "Boom",
                                           "Pro Sound Effects", "Blastwave", "Own"};
constexpr std::array<Sv, 6> k_manufacturers = {"Hollywood Edge",    "BBC",    "Sound Ideas", "Boom Library",
                                               "Pro Sound Effects", "Kestrel"};
constexpr std::array<Sv, 5> k_designers = {"A. Halvard", "J. Smith", "K. Tanaka", "M. Ortiz", "L. Ng"};
constexpr std::array<Sv, 5> k_mics = {"MKH416", "MKH8040", "CO100K", "KM184", "AT4053b"};
constexpr std::array<Sv, 4> k_media = {"Sound Devices 744T", "Zoom F8", "Nagra", "Sound Devices MixPre"};
constexpr std::array<Sv, 4> k_shows = {"Halvard", "Night Shift", "Harbour", "Ridge"};

struct FileType {
    Sv type;      // AudioFileType
    Sv extension; // with the dot
};
constexpr std::array<FileType, 4> k_types = {
    {{"WAV", ".wav"}, {"AIF", ".aif"}, {"MP3", ".mp3"}, {"FLAC", ".flac"}}};

// [SECTION] Row content

// One value of a row: NULL or text or integer.
struct Value {
    enum Kind { Null, Text, Int } kind = Null;
    std::string text;
    int64_t number = 0;
    static Value null() { return {}; }
    static Value of(std::string s) { return {Text, std::move(s), 0}; }
    static Value of(int64_t n) { return {Int, {}, n}; }
};

// The columns, in table order. The insert binds them by position.
constexpr std::array<std::pair<Sv, Sv>, 30> k_columns = {{
    {"Filename", "TEXT"},       {"Pathname", "TEXT"},      {"FilePath", "TEXT"},
    {"Duration", "TEXT"},       {"AudioFileType", "TEXT"}, {"Channels", "INTEGER"},
    {"SampleRate", "INTEGER"},  {"BitDepth", "INTEGER"},   {"Description", "TEXT"},
    {"Library", "TEXT"},        {"BWDate", "TEXT"},        {"ScannedDate", "TEXT"},
    {"Category", "TEXT"},       {"SubCategory", "TEXT"},   {"CatID", "TEXT"},
    {"Keywords", "TEXT"},       {"Manufacturer", "TEXT"},  {"Designer", "TEXT"},
    {"Notes", "TEXT"},          {"Show", "TEXT"},          {"TrackTitle", "TEXT"},
    {"Microphone", "TEXT"},     {"RecMedium", "TEXT"},     {"FXName", "TEXT"},
    {"_Dirty", "INTEGER"},      {"_FileSize", "INTEGER"},  {"_LastMod", "TEXT"},
    {"_DataOffset", "INTEGER"}, {"_UCS", "TEXT"},          {"_Scratch", "BLOB"},
}};
enum Col {
    Filename,
    Pathname,
    FilePath,
    Duration,
    AudioFileType,
    Channels,
    SampleRate,
    BitDepth,
    Description,
    Library,
    BWDate,
    ScannedDate,
    Category,
    SubCategory,
    CatID,
    Keywords,
    Manufacturer,
    Designer,
    Notes,
    Show,
    TrackTitle,
    Microphone,
    RecMedium,
    FXName,
    Dirty,
    FileSize,
    LastMod,
    DataOffset,
    Ucs,
    Scratch,
    ColumnCount
};
static_assert(ColumnCount == k_columns.size());

// What several rows of one group share: the sound itself.
struct Sound {
    std::string stem;               // file name without extension
    const FileType* type = nullptr; // nullptr: AudioFileType NULL (extension ".wav")
    int64_t duration_ms = 0;
    bool duration_null = false;
    int64_t channels = 2, sample_rate = 48000, bit_depth = 24;
    Sv subject, action, quality;
    std::string description;
    bool description_null = false;
    size_t library = 0;
};

std::string two(int64_t v) {
    char b[96];
    std::snprintf(b, sizeof b, "%02lld", static_cast<long long>(v));
    return b;
}

std::string duration_text(int64_t ms) {
    char b[96];
    std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return b;
}

std::string date_text(Rng& rng) {
    char b[96];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", 2005 + static_cast<int>(rng.below(19)),
                  1 + static_cast<int>(rng.below(12)), 1 + static_cast<int>(rng.below(28)),
                  static_cast<int>(rng.below(24)), static_cast<int>(rng.below(60)),
                  static_cast<int>(rng.below(60)));
    return b;
}

struct Generator {
    Rng rng;
    bool extensions_null = false;
    uint64_t serial = 0;

    Sound new_sound() {
        Sound s;
        s.subject = rng.pick(k_subjects);
        s.action = rng.pick(k_actions);
        s.quality = rng.pick(k_qualities);
        char serial_text[32];
        std::snprintf(serial_text, sizeof serial_text, "%06llu", static_cast<unsigned long long>(++serial));
        s.stem = std::string(s.subject) + " " + std::string(s.action) + " " + std::string(s.quality);
        if (rng.chance(10)) s.stem += " " + std::string(rng.pick(k_unicode));
        s.stem += " ";
        s.stem += serial_text;
        const uint64_t t = rng.below(100);
        s.type = extensions_null || rng.chance(20) ? nullptr
                 : t < 80                          ? &k_types[0]
                 : t < 90                          ? &k_types[1]
                 : t < 96                          ? &k_types[2]
                                                   : &k_types[3];
        s.duration_ms = 200 + static_cast<int64_t>(rng.below(300000));
        if (rng.chance(5)) s.duration_ms += 3600000; // a few longer than an hour
        s.duration_null = rng.chance(10);
        const uint64_t c = rng.below(10);
        s.channels = c < 3 ? 1 : c < 9 ? 2 : 6;
        constexpr std::array<int64_t, 4> rates = {44100, 48000, 96000, 192000};
        s.sample_rate = rates[rng.below(4)];
        constexpr std::array<int64_t, 3> depths = {16, 24, 32};
        s.bit_depth = depths[rng.below(3)];
        s.description_null = rng.chance(40);
        if (!s.description_null && !rng.chance(40)) {
            s.description = std::string(s.subject) + " " + std::string(s.action) + ", " +
                            std::string(rng.pick(k_qualities)) + " perspective";
        }
        s.library = rng.below(k_libraries.size());
        return s;
    }

    std::string folder(Sv root, const Sound& s) {
        std::string f(root);
        f += s.subject;
        f += "/";
        if (rng.chance(300)) {
            f += s.action;
            f += "/";
        }
        return f;
    }

    // One row of `sound` named stem + suffix in `folder`.
    std::array<Value, ColumnCount> row(const Sound& s, const std::string& stem, const std::string& dir) {
        std::array<Value, ColumnCount> v;
        const Sv ext = s.type ? s.type->extension : Sv(".wav");
        std::string filename = stem + std::string(ext);
        v[Filename] = Value::of(filename);
        v[Pathname] = Value::of(dir);
        v[FilePath] = Value::of(dir + filename);
        v[Duration] = s.duration_null ? Value::null() : Value::of(duration_text(s.duration_ms));
        v[AudioFileType] = s.type ? Value::of(std::string(s.type->type)) : Value::null();
        v[Channels] = Value::of(s.channels);
        v[SampleRate] = Value::of(s.sample_rate);
        v[BitDepth] = Value::of(s.bit_depth);
        v[Description] = s.description_null ? Value::null() : Value::of(s.description);
        v[Library] = Value::of(std::string(k_libraries[s.library]));
        const uint64_t bw = rng.below(100);
        v[BWDate] = bw < 5 ? Value::null() : bw < 10 ? Value::of(std::string()) : Value::of(date_text(rng));
        v[ScannedDate] = Value::of(date_text(rng));
        v[Category] = Value::of(std::string(s.subject));
        v[SubCategory] = Value::of(std::string(s.action));
        std::string catid(s.subject.substr(0, 4));
        for (auto& ch : catid) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        v[CatID] = Value::of(catid + std::string(s.action.substr(0, 3)));
        v[Keywords] = rng.chance(100) ? Value::null()
                                      : Value::of(std::string(s.subject) + ", " + std::string(s.action) +
                                                  ", " + std::string(s.quality));
        v[Manufacturer] = Value::of(std::string(rng.pick(k_manufacturers)));
        v[Designer] = rng.chance(300) ? Value::null() : Value::of(std::string(rng.pick(k_designers)));
        v[Notes] = rng.chance(850) ? Value::null()
                                   : Value::of("Take " + two(1 + static_cast<int64_t>(rng.below(20))));
        v[Show] = rng.chance(700) ? Value::of(std::string()) : Value::of(std::string(rng.pick(k_shows)));
        v[TrackTitle] = Value::of(stem);
        v[Microphone] = Value::of(std::string(rng.pick(k_mics)));
        v[RecMedium] = Value::of(std::string(rng.pick(k_media)));
        v[FXName] = Value::of(std::string(s.subject) + " " + std::string(s.action));
        v[Dirty] = Value::of(int64_t{0});
        v[FileSize] = Value::of(s.duration_ms * s.sample_rate / 1000 * s.channels * s.bit_depth / 8);
        v[LastMod] = Value::of(date_text(rng));
        v[DataOffset] = Value::of(int64_t{44});
        v[Ucs] = Value::null();
        v[Scratch] = Value::null();
        return v;
    }

    // Per mille of groups that are exact duplicates when --dup-percent asks; 0: the default mix.
    uint64_t exact_per_mille = 0;

    // The kind of the next group, 0-99, as the default mix draws it: 70-79 are exact duplicates.
    uint64_t next_kind() {
        if (exact_per_mille == 0) return rng.below(100);
        if (rng.below(1000) < exact_per_mille) return 70;
        const uint64_t other = rng.below(90); // the other kinds in their default proportions
        return other < 70 ? other : other + 10;
    }

    // Appends a group of rows to `out` (at most `room` rows).
    void group(std::vector<std::array<Value, ColumnCount>>& out, size_t room) {
        const Sound s = new_sound();
        const std::string home = folder(rng.pick(k_roots), s);
        const uint64_t kind = next_kind();
        auto add = [&](const std::string& stem, const std::string& dir) {
            if (out.size() < room) out.push_back(row(s, stem, dir));
        };
        if (kind < 70) { // a single file
            add(s.stem, home);
        } else if (kind < 80) { // exact duplicates in 2-3 folders, usually one below LIBRARY
            add(s.stem, home);
            const uint64_t copies = 1 + rng.below(2);
            for (uint64_t i = 0; i < copies; ++i) {
                const Sv root =
                    i == 0 && rng.chance(700) ? Sv("/Volumes/Backup/SFX/LIBRARY/") : rng.pick(k_roots);
                std::string dir = folder(root, s);
                if (dir == home) dir += "Copy/";
                add(s.stem, dir);
            }
        } else if (kind < 88) { // numbered variants, sometimes without the plain name
            if (rng.chance(700)) add(s.stem, home);
            const uint64_t n = 1 + rng.below(3);
            for (uint64_t i = 1; i <= n; ++i) {
                std::string stem = s.stem + "." + std::to_string(i);
                if (rng.chance(150)) stem += ".1";
                add(stem, home);
            }
        } else if (kind < 92) { // ".M" variant
            add(s.stem, home);
            add(s.stem + ".M", home);
        } else { // AudioSuite-tagged renderings
            add(s.stem, home);
            const Sv tag = rng.pick(k_tags);
            std::string stem = s.stem + std::string(tag);
            if (rng.chance(500)) stem += two(1 + static_cast<int64_t>(rng.below(12)));
            add(stem, home);
        }
    }
};

// [SECTION] Writing

struct Failure {
    std::string message;
};

void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw Failure{std::string(what) + ": " + sqlite3_errmsg(db)};
}

void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = sql.substr(0, 60) + ": " + (err ? err : "?");
        sqlite3_free(err);
        throw Failure{message};
    }
}

void bind(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.kind) {
    case Value::Null:
        rc = sqlite3_bind_null(stmt, index);
        break;
    case Value::Text:
        rc = sqlite3_bind_text(stmt, index, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC);
        break;
    case Value::Int:
        rc = sqlite3_bind_int64(stmt, index, v.number);
        break;
    }
    check(db, rc, "bind");
}

struct Options {
    uint64_t rows = 1000;
    uint64_t seed = 1;
    bool extensions_null = false;
    bool wal = false;
    bool quiet = false;
    uint64_t dup_percent = 0; // 0: the default mix
    bool scatter = false;
    uint64_t columns = ColumnCount;
    std::string out;
};

// Groups that are exact duplicates, per mille, for about `percent` % of rows in them: such a group
// averages 2.5 rows, a group of the other kinds 1.284 (their default mix).
uint64_t exact_per_mille(uint64_t percent) {
    const double share = static_cast<double>(std::min<uint64_t>(percent, 99)) / 100.0;
    const double other = 1.284;
    return static_cast<uint64_t>(
        std::llround(1000.0 * share * other / (2.5 * (1.0 - share) + share * other)));
}

// The row id of the `i`-th row made (from 0) of `n`: i itself + 1, or with --scatter a step of
// about 0.618 n through 1..n, so neighbours in the making end up far apart in the file.
struct RowIds {
    uint64_t n = 0, step = 1;
    RowIds(uint64_t rows, bool scatter) : n(rows) {
        if (!scatter || n < 3) return;
        step = static_cast<uint64_t>(static_cast<double>(n) * 0.6180339887);
        while (std::gcd(step, n) != 1) ++step;
    }
    int64_t of(uint64_t i) const {
        return static_cast<int64_t>(i * step % n + 1); // both below 2^32 (checked), so no overflow
    }
};

// The text of extra column `j` (from 0) of one row.
std::string extra_text(Rng& rng, uint64_t j) {
    constexpr std::array<Sv, 8> words = {"field", "take",   "room tone", "edit",
                                         "mono",  "stereo", "archive",   "recall"};
    return "Note " + std::to_string(j + 1) + ": " + std::string(rng.pick(words)) + " " +
           std::to_string(rng.below(100000));
}

void generate(const Options& o) {
    namespace fs = std::filesystem;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::error_code ec;
        fs::remove(o.out + suffix, ec);
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(o.out.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    struct Closer {
        sqlite3* db;
        ~Closer() { sqlite3_close_v2(db); }
    } closer{db};
    check(db, rc, "open");
    // Rows inserted out of row id order touch pages all over the file: keep them in memory.
    exec(db, std::string("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=") +
                 (o.scatter ? "-2097152;" : "-65536;") + " PRAGMA locking_mode=EXCLUSIVE;");

    std::string create = "CREATE TABLE wavlibmetadata (";
    std::string insert =
        o.scatter ? "INSERT INTO wavlibmetadata (rowid, " : "INSERT INTO wavlibmetadata VALUES (";
    std::string values = o.scatter ? "VALUES (?, " : "";
    const uint64_t extras = o.columns - ColumnCount;
    for (size_t i = 0; i < k_columns.size() + extras; ++i) {
        if (i) {
            create += ", ";
            (o.scatter ? values : insert) += ", ";
            if (o.scatter) insert += ", ";
        }
        char extra[32];
        std::snprintf(extra, sizeof extra, "Extra%02zu", i - k_columns.size() + 1);
        const std::string name = i < k_columns.size() ? std::string(k_columns[i].first) : std::string(extra);
        create += name + " " + std::string(i < k_columns.size() ? k_columns[i].second : "TEXT");
        if (o.scatter) insert += name;
        (o.scatter ? values : insert) += "?";
    }
    create += ")";
    insert += o.scatter ? ") " + values + ")" : ")";
    exec(db, "BEGIN");
    exec(db, create);
    exec(db, "CREATE TABLE wavlibrdb_Pathname (Pathname TEXT)");

    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, insert.c_str(), -1, &stmt, nullptr), "prepare");
    struct Finalizer {
        sqlite3_stmt* s;
        ~Finalizer() { sqlite3_finalize(s); }
    } finalizer{stmt};

    Generator gen{Rng{o.seed * 0x2545F4914F6CDD1Dull + 0x1234567ull}};
    gen.extensions_null = o.extensions_null;
    if (o.dup_percent != 0) gen.exact_per_mille = exact_per_mille(o.dup_percent);
    Rng extra_rng{o.seed * 0x9E3779B97F4A7C15ull + 0x5EEDull}; // apart, so the other columns stay put
    const RowIds row_ids(o.rows, o.scatter);
    std::string extra_value;
    std::vector<std::array<Value, ColumnCount>> group;
    std::vector<std::string> folders; // every Pathname used, once, in first-use order
    std::unordered_set<std::string> seen_folders;
    auto remember_folder = [&](const std::string& f) {
        if (seen_folders.insert(f).second) folders.push_back(f);
    };

    uint64_t written = 0;
    while (written < o.rows) {
        group.clear();
        gen.group(group, static_cast<size_t>(std::min<uint64_t>(o.rows - written, 8)));
        for (const auto& r : group) {
            const int first = o.scatter ? 2 : 1;
            if (o.scatter) check(db, sqlite3_bind_int64(stmt, 1, row_ids.of(written)), "bind");
            for (int i = 0; i < ColumnCount; ++i) bind(db, stmt, i + first, r[static_cast<size_t>(i)]);
            for (uint64_t j = 0; j < extras; ++j) {
                extra_value = extra_text(extra_rng, j);
                check(db,
                      sqlite3_bind_text(stmt, first + ColumnCount + static_cast<int>(j), extra_value.data(),
                                        static_cast<int>(extra_value.size()), SQLITE_TRANSIENT),
                      "bind");
            }
            check(db, sqlite3_step(stmt), "insert");
            check(db, sqlite3_reset(stmt), "reset");
            remember_folder(r[Pathname].text);
            ++written;
        }
    }
    sqlite3_stmt* folder_stmt = nullptr;
    check(db,
          sqlite3_prepare_v2(db, "INSERT INTO wavlibrdb_Pathname (Pathname) VALUES (?)", -1, &folder_stmt,
                             nullptr),
          "prepare");
    Finalizer folder_finalizer{folder_stmt};
    for (const auto& f : folders) {
        sqlite3_bind_text(folder_stmt, 1, f.data(), static_cast<int>(f.size()), SQLITE_STATIC);
        check(db, sqlite3_step(folder_stmt), "insert folder");
        sqlite3_reset(folder_stmt);
    }
    exec(db, "COMMIT");
    if (o.wal) exec(db, "PRAGMA locking_mode=NORMAL; PRAGMA journal_mode=WAL;");
}

constexpr const char* usage_line =
    "usage: gen_library [--rows N] [--seed S] [--extensions-null] [--empty] [--wal] [--quiet]\n"
    "                   [--dup-percent P] [--scatter] [--columns W] OUT.sqlite\n";
constexpr const char* options_text = "  --rows N            rows of wavlibmetadata to write (default 1000)\n"
                                     "  --seed S            seed of the generator (default 1)\n"
                                     "  --extensions-null   every AudioFileType is NULL\n"
                                     "  --empty             create the tables with no rows (--rows 0)\n"
                                     "  --wal               leave the file in WAL journal mode\n"
                                     "  --quiet             print nothing on success\n"
                                     "  --dup-percent P     about P % of rows are exact duplicates\n"
                                     "  --scatter           rows of one group land far apart in the table\n"
                                     "  --columns W         W columns in all (30 or more), extra ones text\n"
                                     "  --help              print this and exit\n";

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr, "gen_library: %s\n%s", message, usage_line);
    std::exit(2);
}

uint64_t number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') usage("not a number");
    return v;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rows" && i + 1 < argc)
            o.rows = number(argv[++i]);
        else if (a == "--seed" && i + 1 < argc)
            o.seed = number(argv[++i]);
        else if (a == "--extensions-null")
            o.extensions_null = true;
        else if (a == "--empty")
            o.rows = 0;
        else if (a == "--wal")
            o.wal = true;
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == "--dup-percent" && i + 1 < argc)
            o.dup_percent = number(argv[++i]);
        else if (a == "--scatter")
            o.scatter = true;
        else if (a == "--columns" && i + 1 < argc)
            o.columns = number(argv[++i]);
        else if (a == "--help" || a == "-h")
            return std::printf("%s%s", usage_line, options_text) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
        else if (!a.empty() && a[0] == '-' && a != "-")
            usage(("unknown option " + a).c_str());
        else if (o.out.empty())
            o.out = a;
        else
            usage("more than one output file");
    }
    if (o.out.empty()) usage("no output file");
    if (o.columns < ColumnCount || o.columns > 999) usage("--columns takes 30 to 999");
    if (o.dup_percent > 95) usage("--dup-percent takes 0 to 95");
    if (o.scatter && o.rows >= (uint64_t{1} << 32)) usage("--scatter takes fewer than 2^32 rows");
    const auto start = std::chrono::steady_clock::now();
    try {
        generate(o);
    } catch (const Failure& f) {
        std::fprintf(stderr, "gen_library: %s\n", f.message.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gen_library: %s\n", e.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!o.quiet)
        std::printf("gen_library: wrote %llu rows to %s in %.3f s\n", static_cast<unsigned long long>(o.rows),
                    o.out.c_str(), seconds);
    return 0;
}
