// One lock around every line, so lines from tasks and the interface never interleave within one.
#include "lib/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace quill::log {

namespace {

std::mutex g_mutex;
Sink g_sink;

void write(Level level, const std::string& line) {
    std::lock_guard lock(g_mutex);
    if (g_sink) {
        g_sink(level, line);
        return;
    }
    std::FILE* stream = level == Level::Info ? stdout : stderr;
    const std::string text = line + '\n';
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream); // flushed at once, so a crash or a kill loses no line already logged
}

} // namespace

void info(const std::string& line) {
    write(Level::Info, line);
}

void error(const std::string& line) {
    write(Level::Error, line);
}

Sink set_sink(Sink sink) {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_sink, std::move(sink));
}

} // namespace quill::log
