// Keeping the stages' information lines out of a bench's report (header only: the benches link
// quill_core, bench_util does not).
#pragma once

#include "lib/log.h"

#include <cstdio>
#include <string>
#include <utility>

namespace bench {

// Drops information lines while it lives; failures still reach standard error, as before.
class QuietLog {
public:
    QuietLog()
        : previous_(quill::log::set_sink([](quill::log::Level level, const std::string& line) {
              if (level == quill::log::Level::Error) std::fprintf(stderr, "%s\n", line.c_str());
          })) {}
    ~QuietLog() { quill::log::set_sink(std::move(previous_)); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    quill::log::Sink previous_;
};

} // namespace bench
