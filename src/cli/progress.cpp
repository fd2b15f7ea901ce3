/*
 * Carries progress from working stages to one line of the terminal. A stage sends into the two
 * tunnels of its bar, and a drawer thread empties them and redraws from the latest values. One
 * mutex guards the bars and the flags; the functions ending in _locked expect the caller to hold
 * it.
 */
#include "cli/progress.h"

#include "lib/tunnel.h"

#include <chrono>
#include <cstdio>

namespace quill::cli {

// Held by pointer, so the tunnels keep their address while bars_ grows.
struct ProgressBars::Bar {
    std::string label;
    // Large enough that the drawer's drain, every millisecond, keeps a stage's reports flowing.
    AsyncTunnel<Progress> progress{1024};
    AsyncTunnel<SharedText> status{64};
};

namespace {

void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

std::string bar_text(const std::string& label, uint64_t done, uint64_t total, size_t width) {
    // For 3 of 8 at width 20 this is 20 * 3 / 8 = 7 marks and 13 dots, shown as 37%. Capping done
    // at total keeps width - filled from wrapping below zero.
    const size_t filled = total ? static_cast<size_t>(width * std::min(done, total) / total) : 0;
    std::string text = label + " [" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
    if (total) {
        char percent[8];
        std::snprintf(percent, sizeof percent, " %3u%%",
                      static_cast<unsigned>(100 * std::min(done, total) / total));
        text += percent;
    }
    return text;
}

ProgressBars::ProgressBars(bool shown) : shown_(shown) {
    if (!shown_) return;
    drawer_ = std::thread([this] {
        using namespace std::chrono_literals;
        auto next_draw = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!ending_) {
            for (auto& bar : bars_) {
                bar->progress.recv_latest();
                bar->status.recv_latest();
            }
            if (std::chrono::steady_clock::now() >= next_draw) {
                draw_locked();
                next_draw = std::chrono::steady_clock::now() + 100ms;
            }
            // Waiting releases the mutex, which is when context() and write_line() get their turn.
            wake_.wait_for(lock, 1ms);
        }
    });
}

ProgressBars::~ProgressBars() {
    if (!shown_) return;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the erase, so the drawer sees it before it could draw again.
        ending_ = true;
        erase_locked();
    }
    wake_.notify_all();
    drawer_.join();
}

TaskContext ProgressBars::context(const std::string& label, std::stop_token stop) {
    if (!shown_) return TaskContext{std::move(stop), {}, {}};
    std::lock_guard lock(mutex_);
    bars_.push_back(std::make_unique<Bar>());
    Bar& bar = *bars_.back();
    bar.label = label;
    return TaskContext{std::move(stop), bar.progress.sender(), bar.status.sender()};
}

void ProgressBars::write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    erase_locked();
    put(line + '\n');
    if (shown_ && !ending_) draw_locked();
}

void ProgressBars::draw_locked() {
    std::string text = "\r\x1b[K";
    for (const auto& bar : bars_) {
        // The erase sequence is 4 bytes long, so a longer text already holds a bar and needs a
        // gap.
        if (text.size() > 4) text += "  ";
        text += bar_text(bar->label, bar->progress.value.counter, bar->progress.value.total);
        if (bar->status.value) text += " " + *bar->status.value;
    }
    put(text);
    drawn_ = true;
}

void ProgressBars::erase_locked() {
    if (!drawn_) return;
    put("\r\x1b[K");
    drawn_ = false;
}

} // namespace quill::cli
