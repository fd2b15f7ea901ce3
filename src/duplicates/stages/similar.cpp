// The Similar Audio stage: fingerprints of every file the records name, pairs offered by their
// index and verified, grouped and ranked.
//
// The fingerprint (audio/fingerprint.{h,cpp}) is made for general sounds, not for music: no
// chroma, no beat. Each file is decoded, folded to mono and resampled to 8 kHz with libsoxr, so an
// 8 kHz copy and a 192 kHz master show the same band (150 Hz to 3.5 kHz); silence below 30 dB
// under the loudest 2 ms is trimmed from both ends; sounds shorter than 0.5 s after trimming or
// silent are left out, because a 3 % stretch of a shorter one changes less than a lossy coder does.
// Frames of 64 ms every 16 ms (FFTW3, Hann window, bins of 15.6 Hz) give each frame 32 bits: the
// order of neighbouring bands of 100 Hz, left 0 where both bands lie under the coder's or
// dither's noise. Beside them it keeps each frame's energy, the mean level of each band, the
// long-term spectrum per bin, the energy outline over the whole length and 2 ms energies at both
// ends. Level never enters: every energy is relative to the sound's own loudest. A file of an
// integer depth also keeps the noise that depth brings (a quarter of the step squared, as with a
// triangular dither, or the quietest band's level where that is lower, as without one): the
// comparison adds each one's noise to the other's energies, bands and outline, so an 8-bit copy's
// dither does not count against it where it covers the master's quiet bands and frames.
//
// Two sounds are the same only when every test holds, each bound measured on the corpus of
// bench/similar_corpus.sh with margin to the variants that must never group:
//   trimmed lengths within 10 ms + 4 %, no part left over louder than 18 dB under the peak (a
//     cut sound), and no stretch (a 3 % tempo change): after lining up both ends, none beyond
//     1.5 ms + 0.25 %, or else, where a coder's smear or a depth's noise lengthened the quiet ends,
//     the energies of the first and the last third lined up within 2 ms of each other (to 1 ms,
//     and only where a frame off lines them up 0.5 dB worse: a flat envelope tells no stretch);
//   at most 11 % differing bits over the loud frames at the best of 7 frame offsets (other takes,
//     noise bursts, reversal);
//   energies of the frames and outline points within 30 dB of the loudest: 0.5 dB apart on
//     average at the frame offset the band orders chose, or at the fraction of a frame the heads
//     lined up by (a coder's pre-echo starts a copy early), 2 dB for the outline (mixes, reversal);
//   loud bands within 3 dB, quiet bands within 4 dB, or 2 dB between two PCM files, where no
//     coder changed them and only the depth's noise is left (low-pass, mixes; a low-pass that
//     differs only under an 8-bit copy's noise);
//   the long-term spectra best lined up without a frequency shift, or one of at most 10 cents
//     (a pitch shift of 50 cents moves every partial by 2.9 %).
// Candidates come from an index of each sound's first 32 loud frame words under bands of length
// 3 % wide, probed with every word one bit off: a copy shares some word, a different sound almost
// never does, so the pairs grow with the copies, not with the square of the files.
// A second run takes each pair's outcome from the last run's when both fingerprints are unchanged
// (audio::SamenessCache), so over an unchanged library it decodes and compares nothing.
//
// [SECTION] Fingerprints: the cache, decoding on the worker pool
// [SECTION] Pairs and groups
// [SECTION] The reason of a mark
#include "duplicates/stages/similar.h"

#include "audio/fingerprint.h"
#include "audio/fingerprint_cache.h"
#include "duplicates/rules/ranking.h"
#include "duplicates/stages/audio_scan.h"
#include "lib/log.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quill {

namespace {

// [SECTION] Fingerprints

struct File : AudioFile {
    std::optional<audio::Fingerprint> fp;
    std::optional<audio::PrintKey> key; // of a Sound's fingerprint
    bool sound() const { return fp && fp->kind == audio::SoundKind::Sound; }
};

void fingerprint_files(std::vector<File>& files, audio::FingerprintCache* cache, Progression& progress,
                       SimilarReport& report, const TaskContext& ctx) {
    std::vector<File*> all;
    all.reserve(files.size());
    for (File& f : files) all.push_back(&f);
    std::atomic<uint64_t> from_cache{0};
    std::atomic<uint64_t> decoded{0};
    on_pool(all, ctx, [&](File& f) {
        f.stamp = audio::stamp_file(f.path);
        if (!f.stamp) return progress.finished(f, false);
        if (cache) f.fp = cache->find(f.path, *f.stamp, f.route);
        if (f.fp) {
            ++from_cache;
        } else {
            ++decoded;
            f.decoded = true;
            f.fp = audio::fingerprint_file(f.path, f.route, ctx);
            if (ctx.stop.stop_requested()) return;
            if (f.fp && cache) cache->put(f.path, *f.stamp, f.route, *f.fp);
        }
        if (f.sound()) f.key = audio::print_key(*f.fp);
        progress.finished(f, f.fp.has_value());
    });
    throw_if_stopped(ctx);
    for (const File& f : files) {
        report.files += f.stamp.has_value();
        report.left_out += f.fp && !f.sound();
    }
    report.from_cache += from_cache;
    report.decoded += decoded;
}

// [SECTION] Pairs and groups

// The pairs of files (indices, smaller first, sorted) that are the same sound; outcomes kept
// in `outcomes` from the last run are taken as they are, and every outcome is kept there.
std::vector<std::pair<uint32_t, uint32_t>> same_pairs(const std::vector<File>& files,
                                                      audio::SamenessCache* outcomes, SimilarReport& report,
                                                      const TaskContext& ctx) {
    audio::FingerprintIndex index;
    for (uint32_t i = 0; i < files.size(); ++i)
        if (files[i].sound()) index.add(i, *files[i].fp);
    const auto candidates = index.candidates();
    report.candidates = candidates.size();
    std::vector<char> same(candidates.size(), 0);
    std::atomic<uint64_t> verified{0};
    tbb::parallel_for(size_t{0}, candidates.size(), [&](size_t k) {
        if (ctx.stop.stop_requested()) return;
        const auto [a, b] = candidates[k];
        const bool keyed = outcomes && files[a].key && files[b].key;
        std::optional<bool> kept = keyed ? outcomes->find(*files[a].key, *files[b].key) : std::nullopt;
        if (!kept) {
            kept = audio::same_sound(*files[a].fp, *files[b].fp);
            ++verified;
        }
        same[k] = *kept ? 1 : 0;
    });
    throw_if_stopped(ctx);
    report.verified = verified;
    if (outcomes)
        for (size_t k = 0; k < candidates.size(); ++k) {
            const auto& [a, b] = candidates[k];
            if (files[a].key && files[b].key) outcomes->put(*files[a].key, *files[b].key, same[k] != 0);
        }
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (size_t k = 0; k < candidates.size(); ++k)
        if (same[k]) pairs.push_back(candidates[k]);
    return pairs;
}

// Files linked by pairs, each set in order of its first file. Sameness is not transitive, so a
// set is only where groups are looked for.
std::vector<std::vector<uint32_t>> linked_sets(size_t count,
                                               const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    std::vector<uint32_t> parent(count);
    std::iota(parent.begin(), parent.end(), 0u);
    auto root = [&](uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const auto& [a, b] : pairs) parent[std::max(root(a), root(b))] = std::min(root(a), root(b));
    std::unordered_map<uint32_t, size_t> set_of;
    std::vector<std::vector<uint32_t>> sets;
    for (const auto& [a, b] : pairs)
        for (uint32_t f : {a, b}) {
            auto [it, fresh] = set_of.try_emplace(root(f), sets.size());
            if (fresh) sets.emplace_back();
            if (std::find(sets[it->second].begin(), sets[it->second].end(), f) == sets[it->second].end())
                sets[it->second].push_back(f);
        }
    return sets;
}

// [SECTION] The reason of a mark

std::string rate_text(uint32_t rate) {
    std::array<char, 32> text{};
    if (rate % 1000 == 0)
        std::snprintf(text.data(), text.size(), "%u kHz", rate / 1000);
    else
        std::snprintf(text.data(), text.size(), "%.1f kHz", rate / 1000.0);
    return text.data();
}

std::string kind_text(const File& file) {
    const audio::SourceFacts& f = file.fp->facts;
    if (f.depth > 0) return std::to_string(f.depth) + (f.floating ? "-bit float" : "-bit");
    const auto dot = file.path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : file.path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext;
}

// A similarity in whole percent, rounded as printf does.
std::string percent_text(double similarity) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%.0f", similarity * 100);
    return text.data();
}

// What a marked file is beside its group's first: "Same sound: 48 kHz, 16-bit, −3.1 dB".
std::string similar_reason(const File& marked, const File& first, double similarity) {
    const audio::SourceFacts& m = marked.fp->facts;
    std::string text = "Same sound:";
    std::string sep = " ";
    auto add = [&](const std::string& part) {
        if (part.empty()) return;
        text += sep + part;
        sep = ", ";
    };
    if (m.rate > 0) add(rate_text(m.rate));
    add(kind_text(marked));
    if (m.channels > 0 && m.channels != first.fp->facts.channels) add(m.channels == 1 ? "mono" : "stereo");
    const double level = std::round((m.level_db - first.fp->facts.level_db) * 10) / 10;
    std::array<char, 32> db{};
    std::snprintf(db.data(), db.size(), "%s%.1f dB", level < 0 ? "\u2212" : "+", std::abs(level));
    add(db.data());
    return text + " (" + percent_text(similarity) + " % alike)";
}

// The match column of a group: how alike its marks are to the record that stays.
std::string group_match_text(double least, double most) {
    const std::string low = percent_text(least);
    const std::string high = percent_text(most);
    return "Same sound, " + low + (high != low ? "\u2013" + high : "") + " % alike";
}

} // namespace

StageResult run_similar(const Database& database, const SimilarOptions&,
                        const std::vector<PreservationLogic>& rules, const std::set<std::string>& columns,
                        const TaskContext& ctx, SimilarReport* report_out) {
    log::info("Searching for Similar Audio");
    std::vector<FileRecord> records = read_audio_records(database, columns, ctx);
    std::vector<File> files = files_of<File>(records, false);
    Progression progress{ctx, records.size()};
    SimilarReport report;
    read_with_cache<audio::FingerprintCache>(
        [&](audio::FingerprintCache* cache) { fingerprint_files(files, cache, progress, report, ctx); });
    const Unread unread = count_unread(
        files, [](const File& f) { return f.fp.has_value(); }, ctx);
    report.missing = unread.missing;
    report.without_ffmpeg = unread.without_ffmpeg;
    report.undecodable = unread.undecodable;
    throw_if_stopped(ctx);
    ctx.report(Progress{records.size(), records.size()});

    ctx.say("Comparing sounds");
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    read_with_cache<audio::SamenessCache>(
        [&](audio::SamenessCache* outcomes) { pairs = same_pairs(files, outcomes, report, ctx); });
    auto same = [&](uint32_t a, uint32_t b) {
        return a == b ||
               std::binary_search(pairs.begin(), pairs.end(), std::pair{std::min(a, b), std::max(a, b)});
    };

    // Files named by several records are one sound too.
    std::vector<std::vector<uint32_t>> sets = linked_sets(files.size(), pairs);
    std::vector<char> in_set(files.size(), 0);
    for (const auto& set : sets)
        for (uint32_t f : set) in_set[f] = 1;
    for (uint32_t f = 0; f < files.size(); ++f)
        if (!in_set[f] && files[f].sound() && files[f].records.size() > 1) sets.push_back({f});

    StageResult result;
    result.grouping = true;
    result.match = "Same sound";
    const RuleReasons reasons(rules);
    std::vector<std::vector<FileRecord>> found;
    struct Mark {
        RowId id;
        uint32_t marked, kept;
        std::optional<size_t> rule;
        size_t group; // in `found`
    };
    std::vector<Mark> marks;
    for (auto& set : sets) {
        // The best record's sound is the group's; files not the same as it try again without it.
        while (!set.empty()) {
            std::vector<FileRecord> ranked;
            std::unordered_map<RowId, uint32_t> file_of;
            for (uint32_t f : set)
                for (size_t r : files[f].records) {
                    ranked.push_back(records[r]);
                    file_of[records[r].id] = f;
                }
            std::sort(ranked.begin(), ranked.end(),
                      [](const FileRecord& a, const FileRecord& b) { return a.id < b.id; });
            sort_vec(ranked, rules);
            const uint32_t first = file_of.at(ranked.front().id);
            std::vector<FileRecord> group;
            for (FileRecord& r : ranked)
                if (same(first, file_of.at(r.id))) group.push_back(std::move(r));
            std::erase_if(set, [&](uint32_t f) { return same(first, f); });
            if (group.size() < 2) continue;
            for (size_t i = 1; i < group.size(); ++i)
                marks.push_back({group[i].id, file_of.at(group[i].id), first,
                                 deciding_rule(group.front(), group[i], rules), found.size()});
            found.push_back(std::move(group));
        }
    }
    // Each mark's reason compares its sound with the kept one's: on the worker pool.
    std::vector<SharedText> texts(marks.size());
    std::vector<double> alike(marks.size());
    tbb::parallel_for(size_t{0}, marks.size(), [&](size_t m) {
        const File& marked = files[marks[m].marked];
        const File& kept = files[marks[m].kept];
        // The similarity is the bits' alone: the spectra need not be lined up for it.
        const double similarity =
            &marked == &kept ? 1.0 : audio::closeness_but_pitch(*kept.fp, *marked.fp).similarity();
        texts[m] = share_text(similar_reason(marked, kept, similarity) + "; " + *reasons.of(marks[m].rule));
        alike[m] = similarity;
    });
    std::vector<std::pair<double, double>> spans(found.size(), {1.0, 0.0}); // least and most alike
    for (size_t m = 0; m < marks.size(); ++m) {
        result.reasons.emplace(marks[m].id, std::move(texts[m]));
        auto& [least, most] = spans[marks[m].group];
        least = std::min(least, alike[m]);
        most = std::max(most, alike[m]);
    }
    std::vector<size_t> order(found.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return found[a].front().id < found[b].front().id; });
    for (size_t g : order) {
        std::vector<FileRecord>& group = found[g];
        result.group_matches.push_back(group_match_text(spans[g].first, spans[g].second));
        std::vector<RowId>& ids = result.groups.emplace_back();
        for (size_t i = 0; i < group.size(); ++i) {
            ids.push_back(group[i].id);
            if (i > 0) result.records.insert(std::move(group[i]));
        }
        group.front().metadata = {};
        result.kept.insert(std::move(group.front()));
    }
    log::info("Found " + std::to_string(found.size()) + " groups of similar audio");

    result.note = tell_unread(unread);
    if (report.left_out > 0) {
        // Said on standard error too, so a command-line run that groups nothing says why.
        const std::string short_text = files_text(report.left_out) + " too short or silent";
        log::info(short_text + ", left out");
        result.note += (result.note.empty() ? "" : "; ") + short_text;
    }
    if (report_out) *report_out = report;
    return result;
}

StageResult SimilarOptions::run(const Database& database, const StageInputs& in,
                                const TaskContext& ctx) const {
    return run_similar(database, *this, in.rules, in.columns, ctx);
}

bool SimilarOptions::decode(SettingsReader& reader, const nlohmann::json& record) {
    return reader.field(record, "enabled", enabled);
}

nlohmann::ordered_json Similar::encode() const {
    return {{"enabled", options.enabled}};
}

} // namespace quill
