/*
 * Checks that concurrent log lines stay whole, ordered per thread and on the right stream, and
 * that a capture ends with its object. The same writing and checking steps run twice: first with
 * the real standard streams redirected to files, then with LogCapture. Each line carries its
 * thread and number, which lets the checker rebuild the expected text and compare it.
 */
#include "lib/log.h"
#include "support/library.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quill;
using quill::test::TempDir;

namespace {

// Points file descriptor `fd` (and `stream`) at `file` until destruction: the default sink
// writes to the real standard streams, which only a redirection below stdio can observe.
class Redirect {
public:
    // Flushing first sends text already buffered to the old target; saved_ keeps that target open
    // for the destructor.
    Redirect(std::FILE* stream, int fd, const std::filesystem::path& file) : stream_(stream), fd_(fd) {
        std::fflush(stream_);
        saved_ = ::dup(fd_);
        const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(target, fd_);
        ::close(target);
    }
    // Buffered text must reach the file before the descriptor points back at the real stream.
    ~Redirect() {
        std::fflush(stream_);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    std::FILE* stream_;
    int fd_;
    int saved_;
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

constexpr int threads = 6, per_thread = 200;

// Long lines, so a write split by another thread's write would show.
std::string line_of(int thread, int n) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(n) + " " +
           std::string(5000, static_cast<char>('a' + thread));
}

} // namespace

TEST(Log, LinesFromManyThreadsArriveWholeOnTheirOwnStream) {
    auto write_all = [] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([t] {
                for (int n = 0; n < per_thread; ++n) (t % 2 ? log::error : log::info)(line_of(t, n));
            });
        for (auto& thread : pool) thread.join();
    };
    // Each thread's lines, whole and in order: even threads log information, odd ones failures.
    auto check = [](const std::vector<std::string>& lines, int parity) {
        std::vector<int> next(threads, 0);
        for (const auto& line : lines) {
            // The last letter names the thread: 'c' is thread 2. An empty line gives -1 and fails
            // the assertion, instead of calling back() on an empty string.
            const int t = line.empty() ? -1 : line.back() - 'a';
            ASSERT_TRUE(t >= 0 && t < threads && t % 2 == parity) << line.substr(0, 40);
            ASSERT_EQ(line, line_of(t, next[t]++));
        }
        // Lines lost at the end of a thread's run show only in this final tally.
        for (int t = parity; t < threads; t += 2) EXPECT_EQ(next[t], per_thread) << "thread " << t;
    };

    TempDir dir;
    {
        // The block ends both redirections, and so flushes the streams, before the files are read.
        Redirect out(stdout, STDOUT_FILENO, dir / "out"), err(stderr, STDERR_FILENO, dir / "err");
        write_all();
    }
    const std::string out = test::file_bytes(dir / "out"), err = test::file_bytes(dir / "err");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    check(split_lines(out), 0);
    check(split_lines(err), 1);

    test::LogCapture captured;
    write_all();
    check(captured.info_lines(), 0);
    check(captured.error_lines(), 1);
}

TEST(Log, CaptureEndsWithItsObject) {
    test::LogCapture outer;
    {
        test::LogCapture inner;
        log::info("inner");
        log::error("failed");
        EXPECT_EQ(inner.out(), "inner\n");
        EXPECT_EQ(inner.err(), "failed\n");
    }
    // Logged after inner is gone, so it must reach outer, which must not hold inner's lines.
    log::info("outer");
    EXPECT_EQ(outer.info_lines(), std::vector<std::string>{"outer"});
    EXPECT_TRUE(outer.error_lines().empty());
}
