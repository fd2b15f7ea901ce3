// The audio content digest: which sample bytes each route hashes (checked against bytes computed
// here, independently of the decoders), the files it refuses, the FFmpeg child, the header key
// and the digest cache. Fixtures are written by the test or converted with the flac and ffmpeg tools.
#include "audio/audio_file.h"
#include "audio/digest.h"
#include "audio/digest_cache.h"
#include "audio/header_key.h"
#include "lib/database.h"
#include "support/audio.h"
#include "support/library.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

using namespace quill;
using namespace quill::audio;
using namespace quill::test;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Small values fit every depth, so 8- to 32-bit files of them hold the same integers.
const std::vector<int32_t> small = {0, 1, -1, 100, -100, 127, -128, 64, -64, 3};
const std::vector<int32_t> wide = {0, 8388607, -8388608, -1, 1, 4000000, -4000000, 12345, -12345, 77};

std::string bytes_of(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size()); // the test machine is little-endian
    return out;
}
std::string bytes_of(const std::vector<double>& values) {
    std::string out(values.size() * 8, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::span<const unsigned char> unsigned_bytes(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// The digest of a file that decodes to `samples` played in `format`.
Digest expected(const SampleFormat& format, const std::string& samples) {
    return *digest_of(format, unsigned_bytes(samples));
}

const SampleFormat mono_int{44100, 1, SampleForm::Int32}, stereo_int{44100, 2, SampleForm::Int32};

std::optional<Digest> digest(const fs::path& path, Route route) {
    return audio_digest(path, route, TaskContext{});
}

std::optional<Digest> digest(const fs::path& path) {
    return digest(path, route_for(path.string(), false));
}

// A second of a 440 Hz tone as a 16-bit WAV: long enough for MP3 and FFmpeg to have real frames.
fs::path tone_wav(const fs::path& path) {
    std::vector<int32_t> values;
    for (int i = 0; i < 44100; ++i)
        values.push_back(static_cast<int32_t>(8000 * std::sin(i * 2 * M_PI * 440 / 44100)));
    write_file(path, wav_file(WavFormat{}, pcm_bytes(values, 16)));
    return path;
}

} // namespace

// [SECTION] Sample bytes of the built-in routes

TEST(AudioDigest, EachRouteHashesTheFileOwnSampleValues) {
    TempDir dir;
    const WavFormat i16{}, stereo16{1, 2, 16};
    const std::vector<float> floats = {0.f, 0.5f, -0.25f, 1e-38f, -1.f, 3.f};
    const std::vector<double> doubles = {0.0, 0.5, -0.25, 1e-300, -1.0};
    const SampleFormat mono_float{44100, 1, SampleForm::Float32}, stereo_float{44100, 2, SampleForm::Float32};
    struct Case {
        const char* name; // file name: its extension picks the route
        std::string file;
        std::string expected; // the sample bytes the digest must cover
        SampleFormat format;  // and how they play
    };
    const std::vector<Case> cases = {
        {"plain16.wav", wav_file(i16, pcm_bytes(small, 16)), int32_le(small), mono_int},
        {"meta16.wav", wav_file(i16, pcm_bytes(small, 16), WavLayout::Metadata), int32_le(small), mono_int},
        {"stereo16.wav", wav_file(stereo16, pcm_bytes(small, 16)), int32_le(small), stereo_int},
        {"unsigned8.wav", wav_file({1, 1, 8}, pcm_bytes(small, 8)), int32_le(small), mono_int},
        {"odd8.wav", wav_file({1, 1, 8}, pcm_bytes({5, -7, 9}, 8), WavLayout::Metadata), int32_le({5, -7, 9}),
         mono_int},
        {"small24.wav", wav_file({1, 1, 24}, pcm_bytes(small, 24)), int32_le(small), mono_int},
        {"small32.wav", wav_file({1, 1, 32}, pcm_bytes(small, 32)), int32_le(small), mono_int},
        {"ext16.wav", wav_file({0xFFFE, 2, 16}, pcm_bytes(small, 16)), int32_le(small), stereo_int},
        {"Take.WAV", wav_file(i16, pcm_bytes(small, 16)), int32_le(small), mono_int},
        {"wide24.wav", wav_file({1, 1, 24}, pcm_bytes(wide, 24)), int32_le(wide), mono_int},
        {"wide32.wav", wav_file({1, 1, 32}, pcm_bytes(wide, 32)), int32_le(wide), mono_int},
        {"in32.wav", wav_file({0xFFFE, 1, 32, 24}, pcm_bytes(wide, 24, 32, 0x5A), WavLayout::Metadata),
         int32_le(wide), mono_int},
        {"float32.wav", wav_file({3, 1, 32}, bytes_of(floats)), bytes_of(floats), mono_float},
        {"extfloat.wav", wav_file({0xFFFE, 2, 32, 0, true}, bytes_of(floats)), bytes_of(floats),
         stereo_float},
        {"float64.wav",
         wav_file({3, 1, 64}, bytes_of(doubles), WavLayout::Metadata),
         bytes_of(doubles),
         {44100, 1, SampleForm::Float64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        write_file(path, c.file);
        const auto d = digest(path);
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, expected(c.format, c.expected));
        EXPECT_EQ(d->bytes, c.expected.size());
        const auto key = header_key(path, Route::Wav);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->byte_length(), c.expected.size());
    }
}

TEST(AudioDigest, FlacEncodedByTheFlacToolMatchesItsWav) {
    TempDir dir;
    for (unsigned bits : {16u, 24u}) {
        SCOPED_TRACE(bits);
        const auto& values = bits == 16 ? small : wide;
        const fs::path wav = dir / ("in" + std::to_string(bits) + ".wav");
        const fs::path flac = dir / ("Out" + std::to_string(bits) + ".FLAC");
        write_file(wav, wav_file({1, 2, static_cast<uint16_t>(bits)}, pcm_bytes(values, bits)));
        run_tool({"flac", "-s", "-f", "-o", flac.string(), wav.string()});
        const auto d = digest(flac);
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, *digest(wav));
        EXPECT_EQ(*d, expected(stereo_int, int32_le(values)));
        EXPECT_EQ(header_key(flac, Route::Flac), header_key(wav, Route::Wav));
    }
}

// Equal sample bytes are the same sound only at one rate, over as many channels and read as the
// same kind of value; a FLAC still plays as the WAV it was made from. FFmpeg's output stands for a
// reduced copy of its file, so a WAV holding those very bytes at 16 kHz is still another sound.
TEST(AudioDigest, EqualSampleBytesMatchOnlyWhenTheyPlayTheSame) {
    TempDir dir;
    auto wav = [&](const char* name, const WavFormat& format, const std::string& data) {
        write_file(dir / name, wav_file(format, data));
        return dir / name;
    };
    const std::string pcm16 = pcm_bytes(small, 16), floats = bytes_of(std::vector<float>{0.5f, -0.25f, 1.f}),
                      doubles = bytes_of(std::vector<double>{0.5, -0.25, 1e-300});
    const fs::path stereo = wav("stereo.wav", {1, 2, 16}, pcm16), flac = dir / "stereo.flac";
    run_tool({"flac", "-s", "-f", "-o", flac.string(), stereo.string()});
    const fs::path aiff = dir / "tone.aiff", reduced = dir / "tone.f32";
    ffmpeg_convert(tone_wav(dir / "tone.wav"), aiff);
    ffmpeg_convert(aiff, reduced, {"-ar", "16000", "-ac", "1", "-f", "f32le"});
    struct Pair {
        const char* what;
        fs::path a, b;
        bool same;
    };
    const std::vector<Pair> pairs = {
        {"rate", wav("44k.wav", {1, 1, 16}, pcm16), wav("48k.wav", {1, 1, 16, 0, false, 48000}, pcm16),
         false},
        {"channels", wav("mono.wav", {1, 1, 16}, pcm16), stereo, false},
        {"integer or float", wav("int32.wav", {1, 1, 32}, floats), wav("float32.wav", {3, 1, 32}, floats),
         false},
        {"float width", wav("f32.wav", {3, 1, 32}, doubles), wav("f64.wav", {3, 1, 64}, doubles), false},
        {"FFmpeg's output", aiff, wav("16k float.wav", {3, 1, 32, 0, false, 16000}, file_bytes(reduced)),
         false},
        {"FLAC of a WAV", stereo, flac, true},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.what);
        const auto a = digest(p.a), b = digest(p.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->bytes, b->bytes) << "the same sample bytes";
        EXPECT_EQ(a->hex == b->hex, p.same);
    }
}

// A FLAC stream written to a pipe cannot go back to fill in its total: it has no key, yet a digest.
TEST(AudioDigest, FlacWithoutStatedTotalHasNoKeyButADigest) {
    TempDir dir;
    const fs::path raw = dir / "raw.pcm", flac = dir / "piped.flac";
    write_file(raw, pcm_bytes(small, 16));
    run_tool(
        {"sh", "-c",
         "flac -s --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 --sample-rate=44100 "
         "-c - < '" +
             raw.string() + "' | cat > '" + flac.string() + "'"});
    EXPECT_FALSE(header_key(flac, Route::Flac));
    const auto d = digest(flac);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, expected(mono_int, int32_le(small)));
}

// [SECTION] Files that give no digest

TEST(AudioDigest, UnreadableFilesGiveNoDigestAndNoKey) {
    TempDir dir;
    const std::string header = wav_file(WavFormat{}, pcm_bytes(small, 16));
    const fs::path good_flac = dir / "good.flac";
    write_file(dir / "src.wav", header);
    run_tool({"flac", "-s", "-f", "-o", good_flac.string(), (dir / "src.wav").string()});
    const std::string flac_bytes = file_bytes(good_flac);
    struct Case {
        const char* name;
        std::string content;
        bool keyed = false; // a header can state a total that the stream then fails to deliver
    };
    const std::vector<Case> cases = {
        {"empty.wav", ""},
        {"empty.flac", ""},
        {"empty.mp3", ""},
        {"empty.aiff", ""},
        {"cut_header.wav", header.substr(0, 30)},
        {"riff_only.wav", "RIFF\x04\0\0\0WAVE"s},
        {"no_samples.wav", wav_file(WavFormat{}, "")},
        {"zero_channels.wav", wav_file({1, 0, 16}, pcm_bytes(small, 16))},
        {"adpcm.wav", wav_file({2, 1, 4}, std::string(64, '\x11'))},
        {"aiff_named.wav", "FORM\0\0\0\x20"
                           "AIFFCOMM"s},
        {"garbage.flac", std::string(5000, '\x7f')},
        {"cut.flac", flac_bytes.substr(0, flac_bytes.size() - 10), true},
        {"text.mp3", std::string(5000, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.content);
        EXPECT_FALSE(digest(dir / c.name));
        EXPECT_EQ(header_key(dir / c.name, route_for(c.name, false)).has_value(), c.keyed);
    }
}

// A FIFO would block a reader forever; a directory or a missing file must simply be skipped.
TEST(AudioDigest, OnlyRegularFilesAreRead) {
    TempDir dir;
    fs::create_directory(dir / "folder.wav");
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe.aiff").c_str(), 0600), 0);
    for (const char* name : {"folder.wav", "pipe.wav", "pipe.aiff", "missing.flac", "missing.ogg"}) {
        SCOPED_TRACE(name);
        auto done = std::async(std::launch::async, [&] { return digest(dir / name); });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(done.get());
        EXPECT_FALSE(stamp_file(dir / name));
    }
    EXPECT_FALSE(digest("/dev/zero", Route::Wav));
}

// A data chunk that states more than the file holds: the digest and the key cover what is there.
TEST(AudioDigest, TruncatedWavCoversTheSamplesItHolds) {
    TempDir dir;
    const fs::path path = dir / "short.wav";
    write_file(path, wav_file(WavFormat{}, pcm_bytes(small, 16), WavLayout::Plain, 0x7ffffff0));
    const auto d = digest(path);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, expected(mono_int, int32_le(small)));
    EXPECT_EQ(header_key(path, Route::Wav)->byte_length(), d->bytes);
}

// [SECTION] MP3 and FFmpeg

TEST(AudioDigest, Mp3DecodesEveryFrameAndEndsWithOneLine) {
    TempDir dir;
    const fs::path wav = tone_wav(dir / "tone.wav"), mp3 = dir / "tone.mp3";
    ffmpeg_convert(wav, mp3, {"-b:a", "128k"});
    LogCapture log;
    const auto first = digest(mp3);
    ASSERT_TRUE(first);
    EXPECT_EQ(log.error_lines(), std::vector<std::string>{"Error decoding MP3 frame: Eof"});
    EXPECT_EQ(first->bytes % (size_t{2} * 1152), 0u); // whole frames of 16-bit mono samples
    EXPECT_GE(first->bytes, 44100u * 2);              // the encoder's padding is not trimmed
    EXPECT_EQ(digest(mp3), first);
    EXPECT_NE(first->hex, digest(wav)->hex);
    EXPECT_FALSE(header_key(mp3, Route::Mp3));
}

TEST(AudioDigest, FfmpegRouteBringsEveryTypeToOneForm) {
    TempDir dir;
    const fs::path wav = tone_wav(dir / "tone.wav"), aiff = dir / "tone.aiff", bare = dir / "take";
    ffmpeg_convert(wav, aiff);
    fs::copy_file(wav, bare);
    const auto aiff_digest = digest(aiff);
    ASSERT_TRUE(aiff_digest);
    EXPECT_EQ(aiff_digest->bytes, 16000u * 4); // one second, one channel, 16 kHz, 32-bit floats
    EXPECT_EQ(digest(wav, route_for(wav.string(), true)), aiff_digest);
    EXPECT_EQ(route_for(bare.string(), false), Route::Ffmpeg);
    EXPECT_EQ(digest(bare), aiff_digest);
    EXPECT_NE(digest(wav)->hex, aiff_digest->hex);
}

// FFmpeg gets "file:" + the absolute path, so a name that reads like a protocol is still a file.
TEST(AudioDigest, PathThatReadsLikeAProtocolIsAFile) {
    TempDir dir;
    const fs::path wav = tone_wav(dir / "tone.wav");
    fs::copy_file(wav, dir / "concat:tone.wav|tone.wav");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto relative = digest("concat:tone.wav|tone.wav", Route::Ffmpeg);
    fs::current_path(before);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative, digest(wav, Route::Ffmpeg));
}

TEST(AudioDigest, FfmpegProgramIsChosenByEnvironmentThenBundleThenPath) {
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    {
        ScopedEnv unset("QUILLMATE_FFMPEG", std::nullopt);
        EXPECT_EQ(ffmpeg_program(), "ffmpeg");
        fs::create_directories("assets/ffmpeg");
        write_file("assets/ffmpeg/ffmpeg", "");
        EXPECT_EQ(ffmpeg_program(), (dir / "assets" / "ffmpeg" / "ffmpeg").string());
        ScopedEnv named("QUILLMATE_FFMPEG", "/opt/other/ffmpeg");
        EXPECT_EQ(ffmpeg_program(), "/opt/other/ffmpeg");
    }
    fs::current_path(before);
}

TEST(AudioDigest, MissingFfmpegFailsOnlyTheFfmpegRoute) {
    TempDir dir;
    const fs::path wav = tone_wav(dir / "tone.wav"), aiff = dir / "tone.aiff";
    ffmpeg_convert(wav, aiff);
    ScopedEnv missing("QUILLMATE_FFMPEG", (dir / "no-such-ffmpeg").string());
    EXPECT_FALSE(digest(aiff));
    EXPECT_FALSE(digest(wav, Route::Ffmpeg));
    EXPECT_TRUE(digest(wav));
}

// Cancel must not wait for the child: it is killed and reaped before the digest call returns.
TEST(AudioDigest, StopKillsAndReapsTheFfmpegChild) {
    TempDir dir;
    const fs::path aiff = dir / "any.aiff", pid_file = dir / "pid", fake = dir / "fake-ffmpeg";
    write_file(aiff, "not audio");
    write_file(fake, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
    fs::permissions(fake, fs::perms::owner_all);
    ScopedEnv named("QUILLMATE_FFMPEG", fake.string());
    std::stop_source stop;
    TaskContext ctx;
    ctx.stop = stop.get_token();
    auto done = std::async(std::launch::async, [&] { return audio_digest(aiff, Route::Ffmpeg, ctx); });
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    const pid_t pid = std::stoi(file_bytes(pid_file));
    stop.request_stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(::kill(pid, 0), -1); // gone, not a zombie left for someone else to reap
}

TEST(AudioDigest, RouteIsTheLowerCasedTextAfterTheLastDot) {
    const std::vector<std::pair<std::string, Route>> cases = {
        {"/lib/Take.WAV", Route::Wav}, {"x.Flac", Route::Flac},
        {"a.b.mp3", Route::Mp3},       {"/lib/take.aif", Route::Ffmpeg},
        {"/lib/noext", Route::Ffmpeg}, {"/lib.wav/take", Route::Ffmpeg},
        {"wav", Route::Wav},           {"take.wav.bak", Route::Ffmpeg},
        {"", Route::Ffmpeg},
    };
    for (const auto& [path, route] : cases) {
        EXPECT_EQ(route_for(path, false), route) << path;
        EXPECT_EQ(route_for(path, true), Route::Ffmpeg) << path;
    }
}

// [SECTION] Digest cache

TEST(DigestCache, KeepsDigestsUntilTheFileChanges) {
    TempDir dir;
    ScopedEnv data("QUILLMATE_DATA_DIR", (dir / "data").string());
    const fs::path wav = dir / "a.wav";
    write_file(wav, wav_file(WavFormat{}, pcm_bytes(small, 16)));
    const auto stamp = stamp_file(wav);
    ASSERT_TRUE(stamp);
    const Digest d = *digest(wav);
    {
        auto cache = DigestCache::open(DigestCache::default_file());
        EXPECT_FALSE(cache.find(wav.string(), *stamp, Route::Wav));
        cache.put(wav.string(), *stamp, Route::Wav, d);
        EXPECT_EQ(cache.commit(), 1u);
    }
    auto cache = DigestCache::open(DigestCache::default_file());
    EXPECT_EQ(cache.find(wav.string(), *stamp, Route::Wav), d);
    EXPECT_FALSE(cache.find(wav.string(), *stamp, Route::Ffmpeg));
    EXPECT_FALSE(cache.find((dir / "b.wav").string(), *stamp, Route::Wav));

    // Same size, new content and time; then a file replaced by another (new inode).
    write_file(wav, wav_file(WavFormat{}, pcm_bytes(wide, 16)));
    ::utimensat(AT_FDCWD, wav.c_str(), nullptr, 0);
    const auto rewritten = stamp_file(wav);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size, stamp->size);
    EXPECT_FALSE(cache.find(wav.string(), *rewritten, Route::Wav));
    FileStamp moved = *stamp;
    moved.inode += 1;
    EXPECT_FALSE(cache.find(wav.string(), moved, Route::Wav));

    cache.put(wav.string(), *rewritten, Route::Wav, *digest(wav));
    cache.commit();
    EXPECT_EQ(DigestCache::open(DigestCache::default_file()).find(wav.string(), *rewritten, Route::Wav),
              digest(wav));
}

// A cache written before digests covered how samples play holds digests that may join files that
// play differently; its entries must not match any file, however unchanged.
TEST(DigestCache, EntriesOfAnEarlierFormAreNotUsed) {
    TempDir dir;
    const fs::path wav = dir / "a.wav", file = dir / "cache.sqlite";
    write_file(wav, wav_file(WavFormat{}, pcm_bytes(small, 16)));
    const auto stamp = stamp_file(wav);
    ASSERT_TRUE(stamp);
    const std::string old_digest = sha256_hex(unsigned_bytes(int32_le(small)));
    execute(file,
            "PRAGMA user_version = 1;"
            "CREATE TABLE digests (path TEXT NOT NULL, route TEXT NOT NULL, size INTEGER NOT NULL, "
            "mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, digest TEXT NOT NULL, bytes INTEGER NOT "
            "NULL, PRIMARY KEY (path, route)) WITHOUT ROWID;"
            "INSERT INTO digests VALUES ('" +
                wav.string() + "', 'wav', " + std::to_string(stamp->size) + ", " +
                std::to_string(stamp->mtime_ns) + ", " + std::to_string(stamp->inode) + ", '" + old_digest +
                "', 40)");
    auto cache = DigestCache::open(file);
    EXPECT_FALSE(cache.find(wav.string(), *stamp, Route::Wav));
    const Digest d = *digest(wav);
    EXPECT_NE(d.hex, old_digest);
    cache.put(wav.string(), *stamp, Route::Wav, d);
    EXPECT_EQ(cache.commit(), 1u);
    EXPECT_EQ(DigestCache::open(file).find(wav.string(), *stamp, Route::Wav), d);
}

TEST(DigestCache, UnopenableFileThrows) {
    TempDir dir;
    write_file(dir / "file", "");
    EXPECT_THROW(DigestCache::open(dir / "file" / "cache.sqlite"), DbError);
}
