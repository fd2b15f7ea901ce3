// Waveforms stage over a generated corpus of WAV, FLAC, MP3 and AIFF files with duplicates under
// other names: a first run (empty digest cache) and a second run (cache warm) against
// `openssl dgst -sha256` over the same files two processes at a time, and jdupes when installed.
//
// waves_bench [--runs R] [--mb M] [CORPUS_DIR]
//   CORPUS_DIR is generated when it holds no corpus yet and is kept (default: a temporary folder,
//   removed afterwards). --mb is the size of the corpus in MB (default 1600).
#include "audio/digest_cache.h"
#include "bench_util.h"
#include "duplicates/search/search.h"
#include "duplicates/stages/waves.h"
#include "lib/database.h"
#include "lib/log.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// [SECTION] Writing audio files

void put(std::string& out, uint64_t value, int bytes, bool big_endian = false) {
    // Emits one byte per pass, lowest first unless big_endian is set, and drops any bits above the
    // given width. The WAV size fields and the AIFF headers both rely on this. For example, 48000
    // is 0xBB80, so four bytes come out as 80 BB 00 00, or as 00 00 BB 80 in big-endian order.
    for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (big_endian ? bytes - 1 - i : i);
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

// One generated recording before it is encoded. The samples hold frames times channels values, and
// bits decides how many low bytes of each value reach the file.
struct Sound {
    unsigned channels = 2;
    unsigned rate = 48000;
    unsigned bits = 16;
    std::vector<int32_t> samples; // interleaved
};

// The caller's generator is advanced by the length, the tones and every noise value, so adding or
// reordering a draw changes all sounds made after it.
Sound make_sound(std::mt19937_64& rng, double seconds, unsigned bits, unsigned rate = 48000) {
    Sound s{2, rate, bits, {}};
    // Up to 996 extra frames keep lengths from being round: 6 seconds at 48000 gives 288000 to
    // 288996 frames.
    const size_t frames = static_cast<size_t>(seconds * rate) + rng() % 997;
    std::uniform_real_distribution<double> hz(60, 4000);
    const double f1 = hz(rng), f2 = hz(rng);
    // The peak leaves headroom for the noise of one fortieth added below. At 16 bits the largest
    // value is 12000 + 300 = 12300, under 32767; at 24 bits it is 3075000, under 8388607. A value
    // beyond the range would wrap when its high bytes are cut off.
    const double full = bits == 16 ? 12000 : 3000000;
    std::uniform_int_distribution<int32_t> noise(-static_cast<int32_t>(full / 40),
                                                 static_cast<int32_t>(full / 40));
    s.samples.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        s.samples[2 * i] = static_cast<int32_t>(full * std::sin(2 * M_PI * f1 * t)) + noise(rng);
        s.samples[2 * i + 1] = static_cast<int32_t>(full * std::sin(2 * M_PI * f2 * t)) + noise(rng);
    }
    return s;
}

std::string sample_bytes(const Sound& s, bool big_endian) {
    std::string data;
    data.reserve(s.samples.size() * (s.bits / 8));
    // Going through uint32_t keeps the two's complement pattern, so the low bytes are the narrower
    // sample: -2 at 16 bits is FE FF in little-endian order and FF FE in big-endian order.
    for (int32_t v : s.samples) put(data, static_cast<uint32_t>(v), static_cast<int>(s.bits / 8), big_endian);
    return data;
}

// `metadata`: a LIST chunk before "fmt " and a padded odd chunk before "data", as editors write.
std::string wav_file(const Sound& s, bool metadata) {
    const std::string data = sample_bytes(s, false);
    std::string body = "WAVE";
    // Appends one RIFF chunk; the id must be exactly four characters, hence the space in "fmt ".
    // The size field counts the content without the pad byte, so "junk" with "odd" stores 3 but
    // takes 4 + 4 + 3 + 1 = 12 bytes, and the next chunk starts at an even offset.
    auto chunk = [&](const char* id, const std::string& content) {
        body += id;
        put(body, content.size(), 4);
        body += content;
        if (content.size() % 2) body += '\0';
    };
    if (metadata) {
        std::string info = "INFOISFT";
        // 14 characters of text plus the terminating zero make 15; the pad byte is not counted.
        // The whole content is then 28 bytes, so chunk() adds no pad of its own.
        put(info, 15, 4);
        info += "Quillmate test";
        info += '\0'; // the text's terminating zero, as editors write it
        info += '\0'; // the odd-sized field's pad byte
        chunk("LIST", info);
    }
    std::string fmt;
    // Format tag 1 is integer PCM.
    put(fmt, 1, 2);
    put(fmt, s.channels, 2);
    put(fmt, s.rate, 4);
    // Bytes per second, then below it bytes per frame: 48000 Hz stereo gives 192000 and 4 at 16
    // bits, 288000 and 6 at 24 bits.
    put(fmt, s.rate * s.channels * s.bits / 8, 4);
    put(fmt, s.channels * s.bits / 8, 2);
    put(fmt, s.bits, 2);
    chunk("fmt ", fmt);
    if (metadata) chunk("junk", "odd");
    chunk("data", data);
    std::string file = "RIFF";
    // The RIFF size covers "WAVE" and all chunks but not the eight bytes of "RIFF" and the size
    // itself, so it can be written only once the body is complete.
    put(file, body.size(), 4);
    return file + body;
}

std::string aiff_file(const Sound& s) {
    const std::string data = sample_bytes(s, true);
    std::string comm;
    put(comm, s.channels, 2, true);
    // COMM counts frames, not single samples, so the interleaved total is divided by the channels.
    put(comm, s.samples.size() / s.channels, 4, true);
    put(comm, s.bits, 2, true);
    // The sample rate as an 80-bit extended number.
    int exponent = 0;
    // frexp gives a fraction from 0.5 up to but not including 1, while the extended format wants
    // its leading 1 stored explicitly, so the exponent is one less than frexp's. 48000 is
    // 0.732421875 x 2^16: the exponent field becomes 16383 + 15 = 16398, and the fraction scaled
    // by 2^64 is 0xBB80000000000000, top bit set and still within 64 bits.
    double mantissa = std::frexp(static_cast<double>(s.rate), &exponent);
    put(comm, static_cast<uint64_t>(16383 + exponent - 1), 2, true);
    put(comm, static_cast<uint64_t>(std::ldexp(mantissa, 64)), 8, true);
    // SSND begins with two 32-bit fields, offset and block size, both zero here, before the
    // samples. Neither chunk needs a pad byte: COMM is 18 bytes and a 16-bit stereo frame is 4.
    std::string ssnd(8, '\0');
    ssnd += data;
    std::string body = "AIFF";
    body += "COMM";
    put(body, comm.size(), 4, true);
    body += comm;
    body += "SSND";
    put(body, ssnd.size(), 4, true);
    body += ssnd;
    std::string file = "FORM";
    put(file, body.size(), 4, true);
    return file + body;
}

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the file is flushed before a
    // caller copies it or hands it to ffmpeg or flac.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Ends the bench with exit code 1 when the program fails, because make_corpus goes on to use the
// output file at once.
void tool(const std::vector<std::string>& argv) {
    if (bench::run(argv) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0].c_str());
        std::exit(1);
    }
}

// [SECTION] The corpus

// Writes the corpus below `dir` and returns every file's path. Most files are unique; the rest
// hold the audio of another file under another name: byte copies, copies with other chunks, FLAC
// encodings, and copies of MP3 and AIFF files.
std::vector<fs::path> make_corpus(const fs::path& dir, uint64_t mb) {
    // The fixed seed makes repeated generations with the same size draw the same sequence of
    // sounds.
    std::mt19937_64 rng(7);
    std::vector<fs::path> files;
    std::vector<std::pair<fs::path, Sound>> kept; // sources that get duplicates, with their sound
    uint64_t bytes = 0;
    // Only the unique WAV files count towards this 80 percent: 1600 MB gives 1280000000 bytes.
    // Duplicates, MP3 and AIFF files come on top. The loop tests before writing, so the last file
    // may pass the target.
    const uint64_t unique_target = mb * 1000000 * 80 / 100;
    std::uniform_real_distribution<double> seconds(6, 40);
    for (int i = 0; bytes < unique_target; ++i) {
        Sound s = make_sound(rng, seconds(rng), i % 2 ? 24 : 16);
        const fs::path p =
            dir / "Library" / ("Folder " + std::to_string(i % 12)) / ("Take " + std::to_string(i) + ".wav");
        const std::string file = wav_file(s, i % 3 == 0);
        write(p, file);
        files.push_back(p);
        bytes += file.size();
        // Every fifth sound is kept in memory for its duplicate. The move must stay the last use
        // of s.
        if (i % 5 == 0) kept.emplace_back(p, std::move(s));
    }
    for (size_t k = 0; k < kept.size(); ++k) {
        const auto& [source, sound] = kept[k];
        const fs::path p = dir / "Imported" / ("Renamed " + std::to_string(k));
        // Source k is take 5k, which ties this choice to the i % 3 metadata rule above. For k = 1
        // the source is take 5, written without metadata, and the same holds for every k in case
        // 1, so the copy with metadata always differs in bytes. Changing either modulus or the
        // step of five can turn these into plain byte copies.
        switch (k % 3) {
        case 0: // the same bytes
            fs::create_directories(p.parent_path());
            fs::copy_file(source, p.string() + ".wav", fs::copy_options::overwrite_existing);
            files.push_back(p.string() + ".wav");
            break;
        case 1: // the same samples, other chunks
            write(p.string() + ".wav", wav_file(sound, true));
            files.push_back(p.string() + ".wav");
            break;
        default:
            fs::create_directories(p.parent_path());
            tool({"flac", "-s", "-f", "-1", "-o", p.string() + ".flac", source.string()});
            files.push_back(p.string() + ".flac");
            break;
        }
        bytes += fs::file_size(files.back());
    }
    for (int i = 0; i < 8; ++i) {
        const fs::path wav = dir / "mp3src.wav";
        write(wav, wav_file(make_sound(rng, 12, 16, 44100), false));
        const fs::path mp3 = dir / "Music" / ("Cue " + std::to_string(i) + ".mp3");
        fs::create_directories(mp3.parent_path());
        tool({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-b:a", "192k", mp3.string()});
        // The intermediate WAV must go, or list_corpus would count it as part of the corpus.
        fs::remove(wav);
        files.push_back(mp3);
        if (i % 2 == 0) {
            // No overwrite option here: copy_file throws if the target exists, which fits a corpus
            // generated only into a folder that is not there yet.
            fs::copy_file(mp3, dir / "Music" / ("Cue " + std::to_string(i) + " (1).mp3"));
            files.push_back(dir / "Music" / ("Cue " + std::to_string(i) + " (1).mp3"));
        }
    }
    for (int i = 0; i < 10; ++i) {
        const fs::path aiff = dir / "Mac" / ("Ambience " + std::to_string(i) + ".aif");
        write(aiff, aiff_file(make_sound(rng, 8, 16)));
        files.push_back(aiff);
        if (i % 2 == 0) {
            fs::copy_file(aiff, dir / "Mac" / ("Ambience " + std::to_string(i) + " copy.aif"));
            files.push_back(dir / "Mac" / ("Ambience " + std::to_string(i) + " copy.aif"));
        }
    }
    return files;
}

std::vector<fs::path> list_corpus(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() != ".sqlite" &&
            entry.path().filename() != "waveform_log.txt")
            files.push_back(entry.path());
    // Directory iteration has no defined order; sorting gives the library the same row order each
    // time.
    std::sort(files.begin(), files.end());
    return files;
}

void make_library(const fs::path& file, const std::vector<fs::path>& files) {
    // A kept folder still holds the library of the last call, on which CREATE TABLE would fail.
    fs::remove(file);
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Duration TEXT, "
            "AudioFileType TEXT, Description TEXT, Channels INTEGER, SampleRate INTEGER, BitDepth INTEGER, "
            "BWDate TEXT, ScannedDate TEXT)");
    // One transaction for all rows avoids a commit to disk per insert; without the commit at the
    // end, its destructor would roll everything back.
    SQLite::Transaction t(db);
    // Duration, channels, rate and depth are the same constants for every row, whatever the file
    // really holds.
    SQLite::Statement insert(db, "INSERT INTO wavlibmetadata VALUES (?, ?, ?, '00:00:10.000', ?, 'desc', 2, "
                                 "48000, 16, '', '')");
    for (const auto& f : files) {
        insert.bind(1, f.filename().string());
        insert.bind(2, f.parent_path().string() + "/");
        insert.bind(3, f.string());
        // Drops the dot, ".wav" becoming "wav". Each file needs an extension, since substr(1) on
        // an empty string throws.
        insert.bind(4, f.extension().string().substr(1));
        insert.exec();
        // A statement that has run must be reset before it can be bound and run again.
        insert.reset();
    }
    t.commit();
}

} // namespace

int main(int argc, char** argv) {
    uint64_t mb = 1600;
    bench::Args defaults;
    defaults.runs = 3;
    const bench::Args args = bench::parse_args(argc, argv, "waves_bench [--runs R] [--mb M] [CORPUS_DIR]",
                                               {{"--mb", &mb}}, defaults);

    fs::path dir = args.library;
    const bool temporary = dir.empty();
    if (temporary) dir = fs::temp_directory_path() / ("quill_waves_" + std::to_string(::getpid()));
    const fs::path corpus = dir / "corpus";
    // An existing corpus is used as it is, so --mb has no effect on it.
    if (!fs::exists(corpus)) {
        const auto start = bench::Clock::now();
        make_corpus(corpus, mb);
        std::printf("generated the corpus in %.1f s\n", bench::ms_since(start) / 1000);
    }
    const std::vector<fs::path> files = list_corpus(corpus);
    uint64_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(f);
    std::printf("corpus: %zu files, %.2f GB in %s\n", files.size(), static_cast<double>(bytes) / 1e9,
                corpus.c_str());
    // The library lies beside the corpus folder, not in it, so openssl and jdupes do not read it.
    make_library(dir / "library.sqlite", files);

    // The stage's own lines (one per MP3 file on standard error) would drown the figures.
    quill::log::set_sink([](quill::log::Level, const std::string&) {});
    ::setenv("QUILLMATE_DATA_DIR", (dir / "data").c_str(), 1);
    fs::current_path(dir);
    const quill::Database db = quill::Database::init((dir / "library.sqlite").string());
    const quill::SearchOptions options;
    const std::set<std::string> columns = options.metadata_columns();
    quill::WavesReport first_report, second_report;
    // Both timed runs share the same database, options and columns, so the state of the digest
    // cache is what sets them apart.
    auto waves = [&](quill::WavesReport& report) {
        return quill::run_waves(db, quill::WavesOptions{true, false}, options.order, columns,
                                quill::TaskContext{}, &report);
    };
    // The names contain spaces, as in "Folder 3", so they are passed separated by zero bytes. Each
    // openssl process gets up to eight files.
    const std::string openssl =
        "find '" + corpus.string() + "' -type f -print0 | xargs -0 -P2 -n 8 openssl dgst -sha256 > /dev/null";
    // "command -v" is built into the shell, so it has to go through sh; exit code 0 means jdupes
    // was found.
    const bool jdupes = bench::run({"sh", "-c", "command -v jdupes"}, "/dev/null") == 0;

    // Reading everything before the first timer starts keeps openssl, which goes first, from
    // paying for the disk alone.
    for (const auto& f : files) bench::warm(f);
    std::vector<double> ssl_ms, first_ms, second_ms, jdupes_ms;
    size_t groups = 0, marked = 0;
    for (int r = 0; r < args.runs; ++r) {
        auto start = bench::Clock::now();
        bench::run({"sh", "-c", openssl});
        ssl_ms.push_back(bench::ms_since(start));

        // Must come right before the first run in every round, since the round before left a
        // filled cache. The second run depends on what the first one stored, so nothing may clear
        // it between them. Removing a file that does not exist is no error.
        fs::remove(quill::audio::DigestCache::default_file());
        start = bench::Clock::now();
        const auto result = waves(first_report);
        first_ms.push_back(bench::ms_since(start));
        groups = result.groups.size();
        marked = result.records.size();

        start = bench::Clock::now();
        waves(second_report);
        second_ms.push_back(bench::ms_since(start));

        if (jdupes) {
            start = bench::Clock::now();
            bench::run({"jdupes", "-r", "-q", corpus.string()}, "/dev/null");
            jdupes_ms.push_back(bench::ms_since(start));
        }
    }
    // With the default three runs, the median ignores a single slow round.
    const double ssl = bench::median(ssl_ms), first = bench::median(first_ms),
                 second = bench::median(second_ms);
    std::printf("groups: %zu, records marked: %zu\n", groups, marked);
    std::printf("openssl dgst -sha256, xargs -P2: %8.1f ms\n", ssl);
    std::printf("first run (cache empty):          %8.1f ms  = %.2f x openssl (target <= 2)\n", first,
                first / ssl);
    std::printf("second run (cache warm):          %8.1f ms  = %.1f %% of the first (target < 5 %%)\n",
                second, 100 * second / first);
    if (jdupes)
        std::printf("jdupes -r (byte-identical only):  %8.1f ms\n", bench::median(jdupes_ms));
    else
        std::printf("jdupes: not installed\n");
    std::printf("first run: %llu files, %llu hashed, %llu skipped by the header key (%.1f %%)\n",
                static_cast<unsigned long long>(first_report.files),
                static_cast<unsigned long long>(first_report.hashed),
                static_cast<unsigned long long>(first_report.skipped),
                100.0 * static_cast<double>(first_report.skipped) / static_cast<double>(first_report.files));
    std::printf("second run: %llu from the cache, %llu hashed, %llu skipped\n",
                static_cast<unsigned long long>(second_report.from_cache),
                static_cast<unsigned long long>(second_report.hashed),
                static_cast<unsigned long long>(second_report.skipped));
    // A folder named on the command line stays, so its corpus can serve the next call.
    if (temporary) fs::remove_all(dir);
    return 0;
}
