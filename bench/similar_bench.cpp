// Precision and recall of the Similar Audio comparison per kind of variant over the corpus that
// bench/similar_corpus.sh makes, and the index's growth on synthetic fingerprints.
// Usage: similar_bench LIST.tsv [--detail]   |   similar_bench --index   |   similar_bench --memory
#include "audio/fingerprint.h"

#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace quill;
using namespace quill::audio;

namespace {

// One line of the list and what the run learns about it. The fingerprint stays empty until corpus
// fills it, and still is when fingerprint_file gives nothing, so test it before reading through
// it.
struct Entry {
    std::string path, recording, kind;
    bool must_group = false;
    std::optional<Fingerprint> fp;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Both entries must hold a fingerprint, since it is read here unchecked. The length tolerance is
// taken from the shorter of the two sounds, while the printed length is that of the first.
void print_closeness(const char* what, const Entry& a, const Entry& b, const Closeness& c) {
    std::printf(
        "  %s %s %s | %s: %.0f ms len %.1f ms (tol %.1f) drift %.1f unc %.1f bits %.3f env %.2f prof %.2f "
        "outl %.2f deep %.2f pitch %.4f gain %.4f stretch %.1f contrast %.2f\n",
        what, a.recording.c_str(), a.kind.c_str(), b.path.c_str(), a.fp->seconds() * 1000, c.length_ms,
        length_tolerance_ms(std::min(a.fp->seconds(), b.fp->seconds())), c.drift_ms, c.uncovered_db,
        c.bit_errors, c.envelope_db, c.profile_db, c.outline_db, c.deep_profile_db, c.pitch_shift,
        c.pitch_gain, c.stretch_ms, c.stretch_contrast);
}

// Fingerprints the listed files, pairs them through the index, then scores the pairs against the
// list. Positions in entries serve as ids throughout, so the vector must not be reordered or
// shortened after loading.
int corpus(const std::string& list, bool detail) {
    std::vector<Entry> entries;
    std::ifstream in(list);
    // A line with too few tabs leaves the remaining fields empty, and an empty group field means
    // the file must never group.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Entry e;
        std::string group;
        std::getline(fields, e.path, '\t');
        std::getline(fields, e.recording, '\t');
        std::getline(fields, e.kind, '\t');
        std::getline(fields, group, '\t');
        e.must_group = group == "1";
        entries.push_back(std::move(e));
    }
    const auto t0 = std::chrono::steady_clock::now();
    const TaskContext ctx{};
    // Each task writes only the fingerprint of its own entry and the vector keeps its size, so no
    // lock is needed.
    tbb::parallel_for(size_t{0}, entries.size(), [&](size_t i) {
        entries[i].fp = fingerprint_file(entries[i].path, route_for(entries[i].path, false), ctx);
    });
    const double fingerprint_s = seconds_since(t0);

    // Position of each recording's master; if a recording lists two, the later one wins.
    std::map<std::string, size_t> master;
    size_t left_out = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind == "master") master[entries[i].recording] = i;
        if (!entries[i].fp || entries[i].fp->kind != SoundKind::Sound) ++left_out;
    }

    const auto t1 = std::chrono::steady_clock::now();
    FingerprintIndex index;
    // The id given to the index is the entry's position, which lets the candidate pairs below
    // index entries directly. Entries without a usable fingerprint are skipped but keep their
    // number.
    for (uint32_t i = 0; i < entries.size(); ++i)
        if (entries[i].fp && entries[i].fp->kind == SoundKind::Sound) index.add(i, *entries[i].fp);
    const auto candidates = index.candidates();
    const double index_s = seconds_since(t1);
    const auto t2 = std::chrono::steady_clock::now();
    std::set<std::pair<uint32_t, uint32_t>> grouped;
    // Chars rather than bools: vector<bool> packs several flags into one byte, and parallel writes
    // to neighbouring flags would race.
    std::vector<char> same(candidates.size());
    tbb::parallel_for(size_t{0}, candidates.size(), [&](size_t k) {
        same[k] = same_sound(*entries[candidates[k].first].fp, *entries[candidates[k].second].fp) ? 1 : 0;
    });
    // The set is filled after the parallel loop because std::set does not allow concurrent
    // inserts.
    for (size_t k = 0; k < candidates.size(); ++k)
        if (same[k]) grouped.insert(candidates[k]);
    const double verify_s = seconds_since(t2);

    // False pairs: any grouped pair of two recordings, or with a variant that must never group.
    size_t false_pairs = 0;
    // Counted over all listed files, including those left out of the index, to give the false
    // pairs a scale.
    size_t cross_pairs = 0;
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = i + 1; j < entries.size(); ++j)
            if (entries[i].recording != entries[j].recording) ++cross_pairs;
    for (const auto& [i, j] : grouped) {
        const Entry& a = entries[i];
        const Entry& b = entries[j];
        // A pair is right only if both files carry the group mark. A master's own line therefore
        // needs it too, or each of its grouped copies would count as false.
        if (a.recording == b.recording && a.must_group && b.must_group) continue;
        ++false_pairs;
        Closeness c;
        // Compared a second time only to obtain the measurements for printing; the verify time has
        // already been taken.
        same_sound(*a.fp, *b.fp, &c);
        print_closeness("FALSE", a, b, c);
    }

    // Per kind: each variant against its recording's master, through the index.
    struct Tally {
        // Variants left out are not part of pairs, so they do not lower the rate of their kind.
        size_t pairs = 0, grouped = 0, left_out = 0;
        bool must_group = false;
    };
    std::map<std::string, Tally> kinds;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.kind == "master" || e.kind == "noise") continue;
        // Each variant's recording needs a master line in the list; at() throws when there is
        // none.
        const size_t m = master.at(e.recording);
        Tally& t = kinds[e.kind];
        t.must_group = e.must_group;
        if (!e.fp || e.fp->kind != SoundKind::Sound || !entries[m].fp ||
            entries[m].fp->kind != SoundKind::Sound) {
            ++t.left_out;
            continue;
        }
        ++t.pairs;
        // Grouped pairs are looked up with the smaller position first, which relies on
        // candidates() giving them in that order. A master at 4 and its variant at 2 are sought as
        // {2, 4}.
        const bool g = grouped.contains({std::min(i, m), std::max(i, m)});
        t.grouped += g;
        // With --detail only the unexpected outcomes are printed; setting SIMILAR_ALL, even to an
        // empty value, prints every compared variant. The word "missed" then just means not
        // grouped, also for a kind that should never group.
        if (detail && (g != e.must_group || std::getenv("SIMILAR_ALL"))) {
            Closeness c;
            same_sound(*entries[m].fp, *e.fp, &c);
            print_closeness(g ? "grouped" : "missed", entries[m], e, c);
        }
    }
    // Noise bursts of one length and colour against each other.
    size_t noise_pairs = 0;
    size_t noise_grouped = 0;
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = i + 1; j < entries.size(); ++j)
            if (entries[i].kind == "noise" && entries[j].kind == "noise" &&
                entries[i].recording.substr(0, entries[i].recording.size() - 1) ==
                    entries[j].recording.substr(0, entries[j].recording.size() - 1)) {
                ++noise_pairs;
                noise_grouped += same_sound(*entries[i].fp, *entries[j].fp);
            }
    // Masters against each other without the index: every different-recording pair verified.
    size_t master_pairs = 0;
    size_t master_grouped = 0;
    // Starting b after a visits each pair once: three masters give three comparisons.
    for (auto a = master.begin(); a != master.end(); ++a)
        for (auto b = std::next(a); b != master.end(); ++b) {
            const Entry& x = entries[a->second];
            const Entry& y = entries[b->second];
            if (x.fp->kind != SoundKind::Sound || y.fp->kind != SoundKind::Sound) continue;
            ++master_pairs;
            master_grouped += same_sound(*x.fp, *y.fp);
        }

    // Every copy of one recording against every copy of another, without the index.
    std::vector<size_t> copies;
    // Masters that carry the group mark are among these copies.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].must_group && entries[i].fp && entries[i].fp->kind == SoundKind::Sound)
            copies.push_back(i);
    // Atomic because the tasks below add to both counters at once.
    std::atomic<size_t> copy_pairs{0};
    std::atomic<size_t> copy_grouped{0};
    // Each x is compared only with later copies, so the work shrinks as x grows: four copies give
    // 3, 2, 1 and 0 partners.
    tbb::parallel_for(size_t{0}, copies.size(), [&](size_t x) {
        for (size_t y = x + 1; y < copies.size(); ++y) {
            const Entry& a = entries[copies[x]];
            const Entry& b = entries[copies[y]];
            if (a.recording == b.recording) continue;
            ++copy_pairs;
            copy_grouped += same_sound(*a.fp, *b.fp);
        }
    });

    std::printf("| kind | must | pairs | grouped | rate | left out |\n|---|---|---:|---:|---:|---:|\n");
    size_t group_pairs = 0;
    size_t group_hits = 0;
    for (const auto& [kind, t] : kinds) {
        std::printf("| %s | %s | %zu | %zu | %.3f | %zu |\n", kind.c_str(), t.must_group ? "group" : "never",
                    t.pairs, t.grouped, t.pairs ? double(t.grouped) / double(t.pairs) : 0.0, t.left_out);
        if (t.must_group) {
            group_pairs += t.pairs;
            group_hits += t.grouped;
        }
    }
    std::printf("| noise bursts, same length and colour | never | %zu | %zu | | |\n", noise_pairs,
                noise_grouped);
    std::printf("| different recordings (masters, every pair) | never | %zu | %zu | | |\n", master_pairs,
                master_grouped);
    std::printf("| different recordings (every copy of each, every pair) | never | %zu | %zu | | |\n",
                copy_pairs.load(), copy_grouped.load());
    std::printf("\nfiles %zu (left out: short or silent %zu), recordings %zu\n", entries.size(), left_out,
                master.size());
    std::printf("recall over must-group kinds: %zu / %zu = %.3f\n", group_hits, group_pairs,
                group_pairs ? double(group_hits) / double(group_pairs) : 0.0);
    std::printf("false pairs: %zu of %zu grouped, over %zu different-recording pairs of files\n", false_pairs,
                grouped.size(), cross_pairs);
    // n files make n * (n - 1) / 2 pairs, so 5 files make 10. The index time covers both adding
    // the fingerprints and finding the candidates.
    std::printf("candidates %zu (%.4f of all pairs); fingerprints %.2f s, index %.3f s, verify %.3f s\n",
                candidates.size(),
                double(candidates.size()) / (double(entries.size()) * double(entries.size() - 1) / 2.0),
                fingerprint_s, index_s, verify_s);
    // Only wrong groupings fail the run. Low recall is printed but leaves the exit code at 0.
    return false_pairs == 0 && master_grouped == 0 && noise_grouped == 0 && copy_grouped == 0 ? 0 : 1;
}

// Synthetic fingerprints of random sounds of 0.25 s to 60 s, with every tenth a near copy of
// another: how the candidate count and time grow with the number of sounds.
int index_growth() {
    std::printf("| sounds | candidates | per sound | seconds | bytes per one-minute fingerprint |\n"
                "|---:|---:|---:|---:|---:|\n");
    for (size_t n : {1000, 10000, 100000}) {
        // The seed is the same for each size, so a smaller set is the beginning of the larger one
        // and the rows differ only in count.
        std::mt19937 random(7);
        // Drawn evenly on a logarithmic scale, so short sounds are as well represented as long
        // ones: half fall below about 3.9 s, the square root of 0.25 * 60.
        std::uniform_real_distribution<double> log_length(std::log(0.25), std::log(60.0));
        FingerprintIndex index;
        Fingerprint fp;
        fp.kind = SoundKind::Sound;
        size_t minute_bytes = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // fp still holds the sound before it, so number 9 is a near copy of number 8, and 19
            // of 18. Number 0 takes the other branch, which fills fp first.
            if (i % 10 == 9) {
                for (auto& w : fp.words) w ^= 1u << (random() % 32); // a copy with one bit off per frame
            } else {
                fp.samples = static_cast<uint32_t>(std::exp(log_length(random)) * Fingerprint::rate);
                // The frame count stops at max_frames, so longer sounds do not take more words.
                const size_t frames =
                    std::min<size_t>(fp.samples / Fingerprint::hop + 1, Fingerprint::max_frames);
                fp.words.resize(frames);
                fp.energy.assign(frames, 0);
                for (auto& w : fp.words) w = static_cast<uint32_t>(random());
            }
            // Keeps the size of the last sound longer than 30 s, standing for a one-minute one.
            if (fp.seconds() > 30)
                minute_bytes = sizeof(Fingerprint) + fp.words.size() * sizeof(uint32_t) + fp.energy.size();
            index.add(i, fp);
        }
        // The clock starts after all sounds are added, so the seconds cover the candidate search
        // alone.
        const auto t = std::chrono::steady_clock::now();
        const size_t c = index.candidates().size();
        std::printf("| %zu | %zu | %.3f | %.2f | %zu |\n", n, c, double(c) / double(n), seconds_since(t),
                    minute_bytes);
    }
    return 0;
}

// 100,000 fingerprints of one-minute sounds held at once, as a run over such a library holds
// them: the process's resident memory before and after.
int memory() {
    // Reads the VmRSS line, which is in kB: "VmRSS: 204800 kB" gives 200 MB. Where /proc does not
    // exist the result is 0.
    auto resident_mb = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
        return 0.0;
    };
    const double before = resident_mb();
    std::mt19937 random(7);
    std::vector<Fingerprint> prints(100000);
    for (auto& fp : prints) {
        fp.kind = SoundKind::Sound;
        fp.samples = 60 * Fingerprint::rate;
        fp.words.resize(Fingerprint::max_frames);
        fp.energy.resize(Fingerprint::max_frames);
        for (auto& w : fp.words) w = static_cast<uint32_t>(random());
        for (auto& e : fp.energy) e = static_cast<uint8_t>(random());
    }
    // prints is still alive here, so the second reading includes all the fingerprints.
    std::printf("100000 one-minute fingerprints: %.0f MB resident (%.0f MB before)\n", resident_mb(), before);
    return 0;
}

} // namespace

// --index and --memory count only as the sole argument; otherwise the first argument is taken as
// the list. The exit code is 2 for missing arguments, else that of the chosen mode.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--index") return index_growth();
    if (args.size() == 1 && args[0] == "--memory") return memory();
    if (args.empty()) {
        std::cerr
            << "usage: similar_bench LIST.tsv [--detail] | similar_bench --index | similar_bench --memory\n";
        return 2;
    }
    return corpus(args[0], args.size() > 1 && args[1] == "--detail");
}
