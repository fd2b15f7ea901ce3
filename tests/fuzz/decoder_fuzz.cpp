// One decoder route on arbitrary bytes: it must end without a crash, a hang or a huge allocation,
// and when the header gives a key and decoding succeeds, the key's length is the digest's.
#include "audio/digest.h"
#include "audio/header_key.h"
#include "lib/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifndef QUILL_FUZZ_ROUTE
#error "QUILL_FUZZ_ROUTE names the route under test"
#endif

namespace {

// One file reused for every input; the decoders read paths, as the stage does.
const std::filesystem::path& input_file() {
    static const std::filesystem::path file = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/quill_fuzz_XXXXXX";
        int fd = ::mkstemp(name.data());
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { std::filesystem::remove(input_file()); });
        return std::filesystem::path(name);
    }();
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quill::audio;
    // The decoders' standard-error lines would drown the fuzzer's own.
    static const bool quiet = (quill::log::set_sink([](quill::log::Level, const std::string&) {}), true);
    (void)quiet;
    const auto& file = input_file();
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    const Route route = Route::QUILL_FUZZ_ROUTE;
    const auto key = header_key(file, route);
    const auto digest = audio_digest(file, route, quill::TaskContext{});
    if (key && digest && key->byte_length() != digest->bytes) {
        std::fprintf(stderr, "header key says %llu bytes, the decoder gave %llu\n",
                     static_cast<unsigned long long>(key->byte_length()),
                     static_cast<unsigned long long>(digest->bytes));
        std::abort();
    }
    return 0;
}
