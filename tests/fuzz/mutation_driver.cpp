// A deterministic stand-in for libFuzzer where the compiler has none: mutates the seed files with
// a fixed random sequence and feeds every mutant to LLVMFuzzerTestOneInput until the time is up.
// Takes libFuzzer's spelling: DRIVER -max_total_time=SECONDS SEED_DIR...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Feeds seed files, then random variations of them, to the fuzz target until a deadline. main
// loads the seeds from the directories on the command line, runs each one unchanged, then
// repeatedly copies a random seed, lets mutate alter the copy and passes it on. The random choices
// come from one generator with a fixed start state. The target's return value is ignored, so a
// failure shows only if the target ends the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Xorshift generator: each output is also the next state. The start must not be zero, because
// shifts and xors would then give zero forever.
struct Random {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

// Sizes and counts are where parsers go wrong, so most mutations write boundary numbers.
void mutate(std::vector<uint8_t>& bytes, Random& rnd) {
    static const uint32_t interesting[] = {0,          1,      2,      0x7f,       0x80,       0xff,
                                           0x7fff,     0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff,
                                           0xfffffffe, 16,     24,     32,         64};
    const int steps = 1 + static_cast<int>(rnd.below(4));
    // below(0) gives 0, which is no valid index once a mutation has emptied the input, so the loop
    // stops there.
    for (int s = 0; s < steps && !bytes.empty(); ++s) {
        const size_t at = rnd.below(bytes.size());
        switch (rnd.below(6)) {
        case 0:
            bytes[at] ^= static_cast<uint8_t>(1u << rnd.below(8));
            break;
        case 1:
            bytes[at] = static_cast<uint8_t>(rnd.next());
            break;
        case 2: {
            const uint32_t v = interesting[rnd.below(std::size(interesting))];
            // Writes v lowest byte first and stops at the end of the input: 0x8000 becomes 00 80
            // 00 00, or only 00 80 when two bytes are left.
            for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
                bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
            break;
        }
        case 3:
            bytes.resize(at);
            break;
        case 4: {
            const size_t len = rnd.below(std::min<size_t>(64, bytes.size() - at)) + 1;
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
            break;
        }
        default:
            // Removes 1 to 16 bytes, clamped to the end: with 10 bytes, at 8 and a draw of 4,
            // min(10, 13) gives 10, so two bytes go.
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() +
                            static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + rnd.below(16) + 1)));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-max_total_time=", 0) == 0) {
            seconds = std::stod(arg.substr(16));
            continue;
        }
        if (arg.rfind("-", 0) == 0) continue;
        for (const auto& entry : std::filesystem::directory_iterator(arg)) {
            std::ifstream in(entry.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "no seed files\n");
        return 2;
    }
    Random rnd;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    for (const auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size()), ++runs;
    while (std::chrono::steady_clock::now() < end) {
        // A fresh copy each time, so mutations don't pile up and the seeds stay intact.
        std::vector<uint8_t> input = seeds[rnd.below(seeds.size())];
        mutate(input, rnd);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    std::printf("%llu inputs\n", static_cast<unsigned long long>(runs));
    return 0;
}
