// quillmate-cli: the search, the removal and find and replace of Quillmate without a window.
#include "cli/arguments.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/run.h"
#include "lib/log.h"

#include <unistd.h>

#include <cstdio>
#include <variant>

namespace {

// Gives the log back to the standard streams before the sink's captures go, however main's work ends.
struct SinkReset {
    SinkReset() = default;
    SinkReset(const SinkReset&) = delete;
    SinkReset& operator=(const SinkReset&) = delete;
    ~SinkReset() { quill::log::set_sink({}); }
};

int run_main(int argc, char** argv) {
    using namespace quill;
    cli::Interrupt interrupt; // before any thread starts, so every thread leaves the signals to it
    auto parsed = cli::parse_arguments(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const cli::Command& command = std::get<cli::Command>(parsed);

    cli::ProgressBars bars(!command.quiet && ::isatty(STDERR_FILENO));
    // Standard output carries only the result; the program's own lines go to standard error.
    // --quiet silences the chatter, never the reason a run failed.
    log::set_sink([&](log::Level level, const std::string& line) {
        if (!command.quiet || level == log::Level::Error) bars.write_line(line);
    });
    const SinkReset sink_reset;
    int status = cli::exit_failed;
    try {
        status = cli::run(command, interrupt.token(), bars);
    } catch (const cli::Failure& f) {
        bars.write_line("quillmate-cli: " + std::string(f.what()));
        status = f.status;
    } catch (const std::exception& e) {
        bars.write_line("quillmate-cli: " + std::string(e.what()));
    }
    if (status == cli::exit_interrupted) bars.write_line("quillmate-cli: interrupted");
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // A failure outside the run's own handlers (no thread for the signals, no memory) still ends
    // with a line and status 1, not an abort; only calls that cannot throw again.
    try {
        return run_main(argc, argv);
    } catch (const std::exception& e) {
        std::fputs("quillmate-cli: ", stderr);
        std::fputs(e.what(), stderr);
        std::fputc('\n', stderr);
    } catch (...) {
        std::fputs("quillmate-cli: unexpected failure\n", stderr);
    }
    return quill::cli::exit_failed;
}
