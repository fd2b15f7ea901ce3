// Sound fingerprints: which variants of a real recording count as the same sound and which never
// do (made by sox, lame, flac and ffmpeg from the Debian sound packages' recordings), the sounds
// left out, the index's candidates and the fingerprint cache. The bench (similar_bench) runs the
// same kinds over every recording of those packages.
#include "audio/audio_file.h"
#include "audio/fingerprint.h"
#include "audio/fingerprint_cache.h"
#include "lib/database.h"
#include "support/audio.h"
#include "support/library.h"
#include "support/waiting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <numbers>

using namespace quill;
using namespace quill::audio;
using namespace quill::test;
namespace fs = std::filesystem;

namespace {

// Recordings of other kinds: speech, a noise test signal, a ringing tone in stereo, a glass tap
// whose Vorbis and 8-bit copies come out longer at their quiet tail, and a short harpsichord
// note whose 3 % stretches move its inner energies by only a few ms. A second take of the same
// speaker joins them as the nearest different recording.
const std::vector<fs::path> recordings = {
    "/usr/share/sounds/alsa/Front_Center.wav", "/usr/share/sounds/alsa/Noise.wav",
    "/usr/share/sounds/freedesktop/stereo/phone-incoming-call.oga",
    "/usr/share/sounds/sound-icons/glass-water-1.wav", "/usr/share/sounds/sound-icons/cembalo-2.wav"};
const fs::path second_take = "/usr/share/sounds/alsa/Front_Left.wav";

Fingerprint print_of(const fs::path& file) {
    auto fp = fingerprint_file(file, route_for(file.string(), false), TaskContext{});
    if (!fp) throw std::runtime_error("not decoded: " + file.string());
    return *fp;
}

void sox(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sox", "-q", "-D"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_tool(argv);
}

struct Kind {
    const char* name;
    bool same;
    const char* file; // the variant's file name: its extension says the format
    // Makes `out` from `master`; `other` is a different recording of the same length and channels.
    std::function<void(const std::string& master, const std::string& other, const std::string& out)> make;
};

std::string sox_out(const std::string& master, const std::string& out, std::vector<std::string> effects,
                    std::vector<std::string> format = {}) {
    std::vector<std::string> args{master};
    args.insert(args.end(), format.begin(), format.end());
    args.push_back(out);
    args.insert(args.end(), effects.begin(), effects.end());
    sox(args);
    return out;
}

auto by_sox(const std::vector<std::string>& effects, const std::vector<std::string>& format = {}) {
    return [=](const std::string& m, const std::string&, const std::string& out) {
        sox_out(m, out, effects, format);
    };
}

const std::vector<Kind> kinds = {
    {"8 kHz", true, "r8k.wav", by_sox({"rate", "8000"})},
    {"192 kHz", true, "r192k.wav", by_sox({"rate", "192000"})},
    {"24-bit", true, "b24.wav", by_sox({}, {"-b", "24"})},
    {"64-bit float", true, "f64.wav", by_sox({}, {"-b", "64", "-e", "floating-point"})},
    {"8-bit", true, "b8.wav", by_sox({}, {"-b", "8"})},
    {"8-bit with dither", true, "b8d.wav",
     [](auto& m, auto&, auto& out) {
         // A fixed dither seed: each seed is a different copy, and the bench measures the spread.
         run_tool({"sox", "-q", "-R", m, "-b", "8", out});
     }},
    {"AIFF", true, "copy.aiff", by_sox({})},
    {"FLAC", true, "copy.flac",
     [](auto& m, auto&, auto& out) {
         run_tool({"flac", "-s", "-f", "-o", out, m});
     }},
    {"MP3 128k", true, "copy.mp3",
     [](auto& m, auto&, auto& out) {
         run_tool({"lame", "--quiet", "-b", "128", m, out});
     }},
    {"AAC 128k", true, "copy.m4a",
     [](auto& m, auto&, auto& out) {
         ffmpeg_convert(m, out, {"-c:a", "aac", "-b:a", "128k"});
     }},
    {"Vorbis", true, "copy.ogg",
     [](auto& m, auto&, auto& out) {
         ffmpeg_convert(m, out, {"-c:a", "libvorbis", "-q:a", "4"}); // about 128 kbit/s
     }},
    {"-12 dB", true, "down.wav", by_sox({"gain", "-12"})},
    {"+12 dB in float", true, "up.wav",
     [](auto& m, auto&, auto& out) {
         ffmpeg_convert(m, out, {"-af", "volume=12dB", "-c:a", "pcm_f32le"});
     }},
    {"2 s of silence before", true, "head.wav", by_sox({"pad", "2", "0"})},
    {"2 s of silence after", true, "tail.wav", by_sox({"pad", "0", "2"})},
    {"mono fold-down or stereo", true, "fold.wav",
     [](auto& m, auto&, auto& out) {
         const bool stereo = std::stoi(read_tool({"soxi", "-c", m})) == 2;
         sox_out(m, out,
                 stereo ? std::vector<std::string>{"remix", "-"}
                        : std::vector<std::string>{"remix", "1", "1"});
     }},
    {"50 cents higher", false, "pitch_up.wav", by_sox({"pitch", "50"})},
    {"50 cents lower", false, "pitch_down.wav", by_sox({"pitch", "-50"})},
    {"3 % faster", false, "tempo_up.wav", by_sox({"tempo", "1.03"})},
    {"3 % slower", false, "tempo_down.wav", by_sox({"tempo", "0.97"})},
    {"reversed", false, "reversed.wav", by_sox({"reverse"})},
    {"1 kHz low-pass", false, "lowpass.wav", by_sox({"lowpass", "1000"})},
    {"6 % cut from the head", false, "cut_head.wav",
     [](auto& m, auto&, auto& out) {
         const double audible = std::stod(read_tool({"soxi", "-D", m}));
         sox_out(m, out, {"silence", "1", "0.002", "-30d", "trim", std::to_string(audible * 0.06)});
     }},
    {"mixed with another", false, "mixed.wav",
     [](auto& m, auto& other, auto& out) {
         sox({"-m", m, other, out});
     }},
    {"mixed with another 10 dB down", false, "mixed_quiet.wav",
     [](auto& m, auto& other, auto& out) {
         sox({"-m", m, "-v", "0.3", other, out});
     }},
};

// Masters (16-bit WAV at the recording's own rate) and their variants, made once for the suite.
class FingerprintCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        for (size_t r = 0; r < recordings.size(); ++r) {
            ASSERT_TRUE(fs::exists(recordings[r])) << recordings[r] << ": scripts/setup.sh installs it";
            const fs::path folder = *dir_ / ("r" + std::to_string(r));
            fs::create_directories(folder);
            const std::string master = (folder / "master.wav").string();
            sox_out(recordings[r].string(), master, {}, {"-b", "16"});
            masters_.push_back(master);
        }
        masters_.push_back(sox_out(second_take.string(), (*dir_ / "take2.wav").string(), {}, {"-b", "16"}));
        for (size_t r = 0; r < recordings.size(); ++r) {
            // The other sound: the next recording at this one's rate, channels and length, both
            // at one peak.
            const fs::path folder = *dir_ / ("r" + std::to_string(r));
            const std::string& m = masters_[r];
            const std::string length = read_tool({"soxi", "-D", m});
            const std::string other = (folder / "other.wav").string();
            const std::string level = (folder / "level.wav").string();
            sox({masters_[(r + 1) % recordings.size()], "-c", read_tool({"soxi", "-c", m}), "-r",
                 read_tool({"soxi", "-r", m}), other, "trim", "0", length, "pad", "0", length, "trim", "0",
                 length, "gain", "-n", "-3"});
            sox({m, level, "gain", "-n", "-3"});
            for (const Kind& kind : kinds) {
                const std::string out = (folder / kind.file).string();
                const bool mixes = std::string(kind.name).rfind("mixed", 0) == 0;
                kind.make(mixes ? level : m, other, out);
            }
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        masters_.clear();
    }

    static TempDir* dir_;
    static std::vector<std::string> masters_;
};
TempDir* FingerprintCorpus::dir_ = nullptr;
std::vector<std::string> FingerprintCorpus::masters_;

} // namespace

TEST_F(FingerprintCorpus, EachVariantGroupsWithItsRecordingOrNeverDoesByItsKind) {
    for (size_t r = 0; r < recordings.size(); ++r) {
        const Fingerprint master = print_of(masters_[r]);
        ASSERT_EQ(master.kind, SoundKind::Sound) << recordings[r];
        for (const Kind& kind : kinds) {
            const fs::path file = fs::path(masters_[r]).parent_path() / kind.file;
            Closeness c;
            EXPECT_EQ(same_sound(master, print_of(file), &c), kind.same)
                << recordings[r] << ", " << kind.name << ": length " << c.length_ms << " ms, drift "
                << c.drift_ms << " ms, uncovered " << c.uncovered_db << " dB, bits " << c.bit_errors
                << ", envelope " << c.envelope_db << " dB, profile " << c.profile_db << "/"
                << c.deep_profile_db << " dB, outline " << c.outline_db << " dB, pitch " << c.pitch_shift
                << " (" << c.pitch_gain << "), stretch " << c.stretch_ms << " ms (" << c.stretch_contrast
                << " dB)";
        }
    }
}

// No variant that must never group passes for any copy of its recording either.
TEST_F(FingerprintCorpus, NoVariantThatMustNeverGroupGroupsWithAnyCopy) {
    for (size_t r = 0; r < recordings.size(); ++r) {
        const fs::path folder = fs::path(masters_[r]).parent_path();
        std::vector<std::pair<const Kind*, Fingerprint>> copies;
        std::vector<std::pair<const Kind*, Fingerprint>> others;
        for (const Kind& kind : kinds)
            (kind.same ? copies : others).emplace_back(&kind, print_of(folder / kind.file));
        for (const auto& [copy, a] : copies)
            for (const auto& [other, b] : others)
                EXPECT_FALSE(same_sound(a, b))
                    << recordings[r] << ": " << copy->name << " and " << other->name;
    }
}

TEST_F(FingerprintCorpus, DifferentRecordingsAndNoiseBurstsNeverGroup) {
    std::vector<Fingerprint> prints;
    prints.reserve(masters_.size());
    for (const auto& m : masters_) prints.push_back(print_of(m));
    for (size_t a = 0; a < prints.size(); ++a)
        for (size_t b = a + 1; b < prints.size(); ++b)
            EXPECT_FALSE(same_sound(prints[a], prints[b])) << masters_[a] << " and " << masters_[b];
    // Two independent bursts of one colour and length: alike in every average, not in detail.
    for (const char* colour : {"whitenoise", "pinknoise", "brownnoise"}) {
        const fs::path a = *dir_ / (std::string(colour) + "_a.wav");
        const fs::path b = *dir_ / (std::string(colour) + "_b.wav");
        for (const auto& f : {a, b})
            sox({"-n", "-r", "44100", "-b", "16", f.string(), "synth", "1", colour, "vol", "0.5"});
        EXPECT_FALSE(same_sound(print_of(a), print_of(b))) << colour;
    }
}

TEST_F(FingerprintCorpus, TheIndexOffersEveryCopyAndNoFarLength) {
    FingerprintIndex index;
    std::vector<std::string> files;
    for (size_t r = 0; r < recordings.size(); ++r) {
        const fs::path folder = fs::path(masters_[r]).parent_path();
        for (const char* name :
             {"master.wav", "copy.mp3", "copy.m4a", "b8.wav", "head.wav", "reversed.wav"}) {
            index.add(static_cast<uint32_t>(files.size()), print_of(folder / name));
            files.push_back((folder / name).string());
        }
    }
    const auto pairs = index.candidates();
    for (uint32_t first = 0; first < files.size(); first += 6)
        for (uint32_t copy = first + 1; copy < first + 5; ++copy)
            EXPECT_TRUE(std::binary_search(pairs.begin(), pairs.end(), std::pair{first, copy}))
                << files[copy];
    for (const auto& [a, b] : pairs) {
        const double la = print_of(files[a]).seconds();
        const double lb = print_of(files[b]).seconds();
        EXPECT_LE(std::abs(la - lb) * 1000, length_tolerance_ms(std::min(la, lb)) + 40)
            << files[a] << " " << files[b];
    }
}

// A chime whose upper bands lie 45 to 80 dB under its loudest: at 8 bits they sink under the
// depth's noise, which the comparison adds to the master, while a low-pass that differs from
// the master only there must pass for neither the master nor its 8-bit copies.
TEST(Fingerprint, EightBitCopiesOfAQuietChimeGroupButItsLowPassDoesNot) {
    TempDir dir;
    const std::string master = (dir / "master.wav").string();
    const std::string dithered = (dir / "dithered.wav").string();
    const std::string plain = (dir / "plain.wav").string();
    const std::string lowpass = (dir / "lowpass.wav").string();
    sox({"/usr/share/sounds/freedesktop/stereo/service-logout.oga", "-b", "16", master});
    run_tool({"sox", "-q", "-R", master, "-b", "8", dithered});
    sox({master, "-b", "8", plain});
    sox({master, lowpass, "lowpass", "1000"});
    const Fingerprint m = print_of(master);
    const Fingerprint low = print_of(lowpass);
    for (const auto& copy : {dithered, plain}) {
        const Fingerprint c = print_of(copy);
        EXPECT_TRUE(same_sound(m, c)) << copy;
        EXPECT_FALSE(same_sound(c, low)) << copy;
    }
    EXPECT_FALSE(same_sound(m, low));
}

// AAC's pre-echo before the first word starts the trimmed copy 10 ms, part of a frame, early:
// its energies line up with the master's only as far on as its head does.
TEST(Fingerprint, AnAacCopyWhosePreEchoStartsItEarlyGroups) {
    TempDir dir;
    const std::string master = (dir / "master.wav").string();
    const std::string aac = (dir / "copy.m4a").string();
    sox({"/usr/share/sounds/alsa/Side_Left.wav", "-b", "16", master});
    ffmpeg_convert(master, aac, {"-c:a", "aac", "-b:a", "128k"});
    Closeness c;
    EXPECT_TRUE(same_sound(print_of(master), print_of(aac), &c))
        << "length " << c.length_ms << " ms, envelope " << c.envelope_db << " dB";
}

TEST(Fingerprint, ShortAndSilentSoundsAreLeftOut) {
    TempDir dir;
    const fs::path tone = dir / "tone.wav";
    const fs::path silence = dir / "silence.wav";
    const fs::path padded = dir / "padded.wav";
    sox({"-n", "-r", "48000", "-b", "16", tone.string(), "synth", "0.3", "sine", "440"});
    sox({"-n", "-r", "48000", "-b", "16", silence.string(), "trim", "0", "2"});
    sox({tone.string(), padded.string(), "pad", "2", "2"});
    EXPECT_EQ(print_of(tone).kind, SoundKind::Short);
    EXPECT_EQ(print_of(padded).kind, SoundKind::Short); // its silence does not count
    EXPECT_EQ(print_of(silence).kind, SoundKind::Silent);
    EXPECT_FALSE(same_sound(print_of(tone), print_of(padded)));
    EXPECT_EQ(fingerprint_of({}, 48000).kind, SoundKind::Silent);
}

TEST(Fingerprint, TellsTheFileApart) {
    TempDir dir;
    const fs::path wav = dir / "a.wav";
    const fs::path flac = dir / "a.flac";
    sox({"-n", "-r", "96000", "-b", "24", "-c", "2", wav.string(), "synth", "1", "sine", "440", "gain",
         "-6"});
    run_tool({"flac", "-s", "-f", "-o", flac.string(), wav.string()});
    for (const auto& file : {wav, flac}) {
        const SourceFacts facts = print_of(file).facts;
        EXPECT_EQ(facts.rate, 96000u) << file;
        EXPECT_EQ(facts.channels, 2u) << file;
        EXPECT_EQ(facts.depth, 24u) << file;
        EXPECT_NEAR(facts.level_db, -9.0, 0.5) << file; // a sine's RMS is 3 dB under its peak
    }
}

// A file's print is the print of all its samples folded to mono at once: how a decoder cuts
// them into pieces, and where a run is resampled piece by piece, changes nothing.
TEST(Fingerprint, IsThePrintOfTheWholeFileFoldedAtOnce) {
    struct Case {
        const char* name;
        WavFormat format;
        unsigned bits; // of each value; 32 with tag 3: floats
        bool as_flac;
    };
    const std::vector<Case> cases = {
        {"16-bit stereo at 48 kHz", {.channels = 2, .rate = 48000}, 16, false},
        {"the same as FLAC", {.channels = 2, .rate = 48000}, 16, true},
        {"24-bit mono at 44.1 kHz", {.container_bits = 24, .rate = 44100}, 24, false},
        {"float stereo at 96 kHz", {.tag = 3, .channels = 2, .container_bits = 32, .rate = 96000}, 32, false},
        {"8-bit, 3 channels at 22.05 kHz", {.channels = 3, .container_bits = 8, .rate = 22050}, 8, false},
        {"16-bit mono at the common rate", {.rate = 8000}, 16, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const uint32_t rate = c.format.rate;
        const unsigned channels = c.format.channels;
        const size_t frames = size_t{rate} * 3;
        // A falling tone in a noise of its own per channel, decaying: every band and frame differs.
        std::vector<double> values(frames * channels);
        uint32_t noise = 12345;
        for (size_t i = 0; i < frames; ++i)
            for (unsigned ch = 0; ch < channels; ++ch) {
                noise = noise * 1664525u + 1013904223u;
                const double t = double(i) / rate;
                values[i * channels + ch] =
                    std::exp(-t) *
                    (0.5 * std::sin(2 * std::numbers::pi * (2000 - 400 * t) * t * (1 + 0.1 * ch)) +
                     0.2 * (double(noise >> 8) / double(1 << 24) - 0.5));
            }
        std::string data;
        std::vector<float> mono(frames);
        const bool floats = c.format.tag == 3;
        const double full = std::ldexp(1.0, static_cast<int>(c.bits) - 1);
        std::vector<int32_t> ints;
        for (size_t i = 0; i < frames; ++i) {
            double sum = 0;
            for (unsigned ch = 0; ch < channels; ++ch) {
                const double v = values[i * channels + ch];
                if (floats) {
                    const auto f = static_cast<float>(v);
                    data.append(reinterpret_cast<const char*>(&f), sizeof f);
                    sum += f;
                } else {
                    ints.push_back(static_cast<int32_t>(std::lround(v * (full - 1))));
                    sum += ints.back() / full;
                }
            }
            mono[i] = static_cast<float>(sum / channels);
        }
        if (!floats) data = pcm_bytes(ints, c.bits);
        const fs::path wav = dir / (std::to_string(&c - cases.data()) + ".wav");
        write_file(wav, wav_file(c.format, data));
        fs::path file = wav;
        if (c.as_flac) {
            file.replace_extension(".flac");
            run_tool({"flac", "-s", "-f", "-o", file.string(), wav.string()});
        }
        const Fingerprint print = print_of(file);
        EXPECT_EQ(print.kind, SoundKind::Sound) << c.name;
        EXPECT_EQ(print, fingerprint_of(mono, rate, print.facts)) << c.name;
    }
}

TEST(Fingerprint, NothingOnceStopped) {
    std::stop_source stop;
    stop.request_stop();
    TaskContext ctx;
    ctx.stop = stop.get_token();
    EXPECT_FALSE(fingerprint_file(recordings[0], Route::Wav, ctx));
}

TEST(FingerprintCache, KeepsFingerprintsUntilTheFileChanges) {
    TempDir dir;
    ScopedEnv data("QUILLMATE_DATA_DIR", (dir / "data").string());
    const fs::path wav = dir / "a.wav";
    sox({recordings[0].string(), wav.string()});
    const auto stamp = stamp_file(wav);
    ASSERT_TRUE(stamp);
    const Fingerprint fp = print_of(wav);
    {
        auto cache = FingerprintCache::open(FingerprintCache::default_file());
        EXPECT_FALSE(cache.find(wav.string(), *stamp, Route::Wav));
        cache.put(wav.string(), *stamp, Route::Wav, fp);
        EXPECT_EQ(cache.commit(), 1u);
    }
    EXPECT_EQ(FingerprintCache::open(FingerprintCache::default_file()).find(wav.string(), *stamp, Route::Wav),
              fp);

    sox({recordings[0].string(), wav.string(), "reverse"}); // same size, other sound
    const auto rewritten = stamp_file(wav);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size, stamp->size);
    EXPECT_FALSE(
        FingerprintCache::open(FingerprintCache::default_file()).find(wav.string(), *rewritten, Route::Wav));
}

TEST(FingerprintCache, AnEntryOfAnotherFormIsLeftOut) {
    TempDir dir;
    const fs::path file = dir / "cache.sqlite";
    const fs::path wav = dir / "a.wav";
    sox({recordings[0].string(), wav.string()});
    const auto stamp = stamp_file(wav);
    ASSERT_TRUE(stamp);
    {
        auto cache = FingerprintCache::open(file);
        cache.put(wav.string(), *stamp, Route::Wav, print_of(wav));
        cache.commit();
    }
    execute(file, "UPDATE fingerprints SET fingerprint = substr(fingerprint, 1, 40)");
    EXPECT_FALSE(FingerprintCache::open(file).find(wav.string(), *stamp, Route::Wav));
    EXPECT_THROW(from_bytes(""), std::invalid_argument);
}

TEST(SamenessCache, KeepsTheLastRunsOutcomesOnlyForTheSameForms) {
    TempDir dir;
    const fs::path file = dir / "data" / "sameness.sqlite";
    const Fingerprint speech = print_of(recordings[0]);
    const Fingerprint noise = print_of(recordings[1]);
    ASSERT_TRUE(print_key(speech) && print_key(noise));
    const PrintKey a = *print_key(speech);
    const PrintKey b = *print_key(noise);
    EXPECT_EQ(print_key(print_of(recordings[0])), a);
    EXPECT_NE(a, b);
    {
        auto cache = SamenessCache::open(file);
        EXPECT_FALSE(cache.find(a, b));
        cache.put(a, b, false);
        cache.put(a, a, true);
        EXPECT_EQ(cache.commit(), 2u);
    }
    {
        auto cache = SamenessCache::open(file);
        EXPECT_EQ(cache.find(a, b), std::optional<bool>(false));
        EXPECT_EQ(cache.find(a, a), std::optional<bool>(true));
        EXPECT_FALSE(cache.find(b, a)); // kept in the order verified
        EXPECT_EQ(cache.commit(), 0u);  // nothing put: what is kept stays
        cache.put(a, b, false);
        cache.put(a, a, true);
        EXPECT_EQ(cache.commit(), 0u); // the same outcomes are not written again
        cache.put(b, b, true);
        EXPECT_EQ(cache.commit(), 1u); // a run's outcomes replace the last run's
    }
    EXPECT_FALSE(SamenessCache::open(file).find(a, b));
    EXPECT_TRUE(SamenessCache::open(file).find(b, b));

    // Outcomes of another fingerprint form or sameness, or of a form this build cannot read, are
    // never trusted.
    for (const char* change :
         {"UPDATE outcomes SET prints = prints + 1", "UPDATE outcomes SET sameness = sameness + 1",
          "UPDATE outcomes SET data = substr(data, 2)"}) {
        {
            auto cache = SamenessCache::open(file);
            cache.put(a, b, true);
            cache.commit();
        }
        ASSERT_TRUE(SamenessCache::open(file).find(a, b)) << change;
        execute(file, change);
        EXPECT_FALSE(SamenessCache::open(file).find(a, b)) << change;
    }
}
