// TaskContext: what a piece of background work is handed, passed explicitly to every function it
// calls and to every thread it hands work to.
#pragma once

#include "lib/file_record.h"
#include "lib/tunnel.h"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace quill {

struct Progress {
    uint64_t counter = 0;
    uint64_t total = 0;
};

// A shared copy of `text`, as status tunnels carry it.
SharedText share_text(std::string text);

struct TaskContext {
    std::stop_token stop;      // the work's own stop request; statements and sends honour it
    Sender<Progress> progress; // progress reports (none go anywhere when unconnected)
    Sender<SharedText> status; // status lines

    // Never waits, so a scan is never held to the pace the interface drains at: a full tunnel
    // keeps the newest report in place of its last. A stopped context drops the report.
    void report(Progress p) const {
        if (!stop.stop_requested()) (void)progress.send_latest(p);
    }
    void say(std::string text) const { (void)status.send(share_text(std::move(text)), stop); }
};

// Ends work the way a stopped statement ends: throws DbError("interrupted", SQLITE_INTERRUPT) once
// `stop` is requested.
void throw_if_stopped(const std::stop_token& stop);
void throw_if_stopped(const TaskContext& ctx);

} // namespace quill
