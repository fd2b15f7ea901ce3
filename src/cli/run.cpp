#include "cli/run.h"

#include "cli/report.h"
#include "duplicates/pipeline/run_settings.h"
#include "duplicates/review/review.h"
#include "duplicates/search/search.h"
#include "lib/log.h"
#include "platform/files.h"
#include "platform/storage.h"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>

namespace quill::cli {

namespace {

namespace fs = std::filesystem;

// Writes `text` to standard output; the reason when it could not. Unbuffered, so nothing is left
// for the exit to retry, and with SIGPIPE held back: a reader that has gone must not end the
// process before it can say what it did.
std::optional<std::string> print(const std::string& text) {
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    int error = 0;
    for (size_t at = 0; at < text.size() && error == 0;) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + at, text.size() - at);
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            error = n == 0 ? EIO : errno;
    }
    if (error == EPIPE) {
        const timespec now{};
        sigtimedwait(&pipe_signal, nullptr, &now); // the signal the write raised
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error == 0) return std::nullopt;
    return std::strerror(error);
}

// Prints the result. Standard output refusing it undoes nothing on disk, so when `done` names
// work that changed something ("the removal"), `summary` says on standard error what it did.
// The exit status: a result not written fails the run, however its work went.
int finish(const std::string& result, const std::string& done = {}, const std::string& summary = {}) {
    const auto error = print(result);
    if (!error) return exit_ok;
    const std::string reason = "the result could not be written to standard output: " + *error;
    log::error("quillmate-cli: " + (done.empty() ? reason : done + " was done, but " + reason));
    for (size_t at = 0; at < summary.size();) {
        const size_t end = std::min(summary.find('\n', at), summary.size());
        log::error(summary.substr(at, end - at));
        at = end + 1;
    }
    return exit_failed;
}

// [SECTION] Settings

RunSettings load_settings(const Command& c) {
    if (c.settings) {
        const auto text = platform::read_file(*c.settings);
        if (!text) throw Failure(exit_usage, "cannot read the settings file " + *c.settings);
        auto run = decode_run_settings(*text);
        if (!run) throw Failure(exit_usage, *c.settings + " is not a settings record");
        return std::move(*run);
    }
    // The window's stored removal choices were made in the window, with its confirmation in
    // front of them; a script that names no settings file never asked for them, so it gets the
    // safe removal whatever they say. Its destructive flags, or --settings, choose otherwise.
    RunSettings run;
    const platform::Storage storage = platform::Storage::load_default();
    if (auto text = storage.get("app")) {
        if (auto stored = decode_run_settings(*text))
            run.search = std::move(stored->search);
        else
            log::error("The stored settings cannot be read; using the defaults");
    }
    return run;
}

// [SECTION] Opening

// SQLite's reason in the words a librarian would look for.
std::string open_reason(const DbError& e) {
    const std::string what = e.what();
    switch (e.code() & 0xff) {
    case SQLITE_NOTADB:
        return "not an SQLite database (" + what + ")";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "locked by another program (" + what + ")";
    case SQLITE_CORRUPT:
        return "the file is damaged or truncated (" + what + ")";
    default:
        break;
    }
    if (what.find("no such table: wavlibmetadata") != std::string::npos)
        return "not a library: it has no wavlibmetadata table";
    return what;
}

// Whether open_library counts the rows: a search takes the count a stage made reading them all.
enum class Count { Now, Later };

// The library's pool, columns and row count (with Count::Later only an estimate, counted_rows()
// counts); no scan of its file types, which no command uses.
Database open_library(const std::string& path, Count count, std::stop_token stop) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) throw Failure(exit_failed, path + ": no such file");
    if (!fs::is_regular_file(status)) throw Failure(exit_failed, path + ": not a file");
    try {
        Database db = Database::open_pool(path);
        if (count == Count::Now) {
            db.size = get_size(*db.pool, stop);
            db.expected_rows = db.size;
        } else {
            db.expected_rows = estimate_rows(*db.pool, stop);
        }
        db.columns = get_columns(*db.pool, stop);
        return db;
    } catch (const DbError& e) {
        if (stop.stop_requested()) throw;
        throw Failure(exit_failed, path + ": cannot open the library: " + open_reason(e));
    }
}

// Whether anything was committed to a library between two moments: SQLite's data version, read
// on a connection of its own before and after, since a connection's own changes do not count.
class ChangeWatch {
public:
    explicit ChangeWatch(const Database& db, std::stop_token stop)
        : pool_(ConnectionPool::open(db.path)), lease_(pool_->acquire(std::move(stop))),
          before_(data_version(*lease_)) {}
    bool changed() { return data_version(*lease_) != before_; }

private:
    std::shared_ptr<ConnectionPool> pool_;
    ConnectionPool::Lease lease_;
    int64_t before_;
};

// The rows of a library opened with Count::Later: what a stage counted while nothing was
// committed to it, else a count of its own.
uint64_t counted_rows(const Database& db, std::optional<uint64_t> counted, ChangeWatch& watch,
                      std::stop_token stop) {
    try {
        if (counted && !watch.changed()) return *counted;
        return get_size(*db.pool, stop);
    } catch (const DbError& e) {
        if (stop.stop_requested()) throw;
        throw Failure(exit_failed, db.path + ": cannot read the library: " + open_reason(e));
    }
}

// [SECTION] Stages

// Applies --stages and --compare to the settings' choice of stages. --compare OTHER is the
// compare stage's second library, the one stage option the command line gives.
void choose_stages(const Command& c, SearchOptions& o, std::stop_token stop) {
    auto& compare = o.get<CompareOptions>();
    if (c.stages) {
        std::vector<const Stage*> asked;
        for (const std::string& name : *c.stages) {
            const Stage* stage = find_stage(name);
            if (!stage) throw Failure(exit_usage, "unknown stage \"" + name + "\"");
            asked.push_back(stage);
        }
        for (const Stage& stage : stages())
            stage.enable(o, std::find(asked.begin(), asked.end(), &stage) != asked.end());
        if (c.compare && !compare.enabled)
            throw Failure(exit_usage, "--compare needs the compare stage among --stages");
    } else if (c.compare) {
        compare.enabled = true;
    }
    // Whether --stages or a settings record enabled it, a comparison without a second library
    // would mark nothing and look like a library without duplicates.
    if (compare.enabled && !c.compare) throw Failure(exit_usage, "the compare stage needs --compare OTHER");
    if (c.compare) {
        try {
            compare.other = open_library(*c.compare, Count::Later, stop);
        } catch (const Failure& f) {
            throw Failure(f.status, std::string("--compare: ") + f.what());
        }
    }
}

// [SECTION] Commands

std::string result_of(const Command& c, const RunReport& report) {
    return c.json ? report_json_line(report) : report_text(report);
}

// The process ends soon after the command: freeing a large marked set record by record would only
// delay its exit, so the set is held where nothing frees it (still reachable, not a leak).
void keep_until_exit(SharedMarked marked) {
    static auto* const held = new std::vector<SharedMarked>;
    held->push_back(std::move(marked));
}

int search_and_remove(const Command& c, std::stop_token stop, ProgressBars& bars) {
    RunSettings settings = load_settings(c);
    if (c.unsafe) settings.removal.safe = false;
    if (c.no_dupes_db) settings.removal.dupes_db = false;
    if (c.remove_files) {
        settings.removal.remove_files = true;
        settings.removal.delete_action = *c.remove_files;
    }
    choose_stages(c, settings.search, stop);
    const Database db = open_library(c.library, Count::Later, stop);

    RunReport report;
    report.library = c.library;
    std::optional<uint64_t> counted;
    std::optional<ChangeWatch> watch;
    try {
        watch.emplace(db, stop);
    } catch (const DbError& e) {
        if (stop.stop_requested()) return exit_interrupted;
        throw Failure(exit_failed, c.library + ": cannot open the library: " + open_reason(e));
    }
    try {
        const StageContext each = [&](const Stage& stage) { return bars.context(stage.name, stop); };
        report.marked = search(db, settings.search, TaskContext{stop, {}, {}},
                               bars.shown() ? each : StageContext{}, &counted);
    } catch (const DbError& e) {
        if (stop.stop_requested()) return exit_interrupted;
        throw Failure(exit_failed, "search failed: " + open_reason(e));
    } catch (const std::exception& e) {
        if (stop.stop_requested()) return exit_interrupted;
        throw Failure(exit_failed, std::string("search failed: ") + e.what());
    }
    if (!report.marked) return exit_interrupted;
    report.records = counted_rows(db, counted, *watch, stop);
    keep_until_exit(report.marked);
    // Before anything is removed, so the list survives a removal that fails.
    if (c.csv) {
        try {
            platform::write_file_atomically(*c.csv, review_csv(build_review(report.marked), {}));
        } catch (const std::system_error& e) {
            throw Failure(exit_failed, "cannot write " + *c.csv + ": " + e.what());
        }
        report.outputs.push_back(*c.csv);
    }
    if (c.verb == Verb::Search) return finish(result_of(c, report));

    if (report.marked->empty()) {
        log::info("No Records Marked for Removal");
        report.removal = RemovalReport{};
        return finish(result_of(c, report));
    }
    const RemovalPlan plan = plan_removal(c.library, settings.removal, report.marked);
    try {
        report.removal = remove_marked(plan, bars.context("remove", stop));
    } catch (const std::exception& e) {
        if (stop.stop_requested()) return exit_interrupted;
        throw Failure(exit_failed, std::string("removal failed: ") + e.what());
    }
    if (!report.removal) return exit_interrupted;
    if (plan.safety) report.outputs.push_back(*plan.safety);
    if (plan.duplicates) report.outputs.push_back(*plan.duplicates);
    const int status = finish(result_of(c, report), "the removal", report_text(report));
    const FileRemoval& files = report.removal->files;
    // Stopped while the files went: the report above lists exactly those that did.
    if (files.stopped) return exit_interrupted;
    if (!files.failed.empty())
        throw Failure(exit_failed, std::to_string(files.failed.size()) +
                                       " files could not be removed: " + files.error.value_or(""));
    return status;
}

int replace(const Command& c, std::stop_token stop) {
    const Database db = open_library(c.library, Count::Now, stop);
    const FindOptions& o = c.find;
    if (!o.search_replace_path &&
        std::find(db.columns.begin(), db.columns.end(), o.column) == db.columns.end())
        throw Failure(exit_usage, c.library + " has no column \"" + o.column + "\"");
    nlohmann::json out = {{"library", c.library}, {"records", db.size}, {"column", target_column(o)}};
    try {
        if (c.count_only)
            out["found"] = count_records(*db.pool, o, stop);
        else
            out["replaced"] = apply_replacement(*db.pool, o, stop);
    } catch (const std::exception& e) {
        if (stop.stop_requested()) return exit_interrupted;
        throw Failure(exit_failed,
                      std::string(c.count_only ? "" : "replace failed, nothing was changed: ") + e.what());
    }
    std::string text = c.library + ": " + std::to_string(db.size) + " records\n";
    if (out.contains("found"))
        text += "Found: " + out["found"].dump() + " records in " + target_column(o) + "\n";
    if (out.contains("replaced")) text += "Replaced: " + out["replaced"].dump() + " records\n";
    return finish(c.json ? json_line(out) : text, c.count_only ? std::string() : "the replacement", text);
}

} // namespace

int run(const Command& command, std::stop_token stop, ProgressBars& bars) {
    try {
        return command.verb == Verb::Replace ? replace(command, stop)
                                             : search_and_remove(command, stop, bars);
    } catch (const DbError&) {
        if (stop.stop_requested()) return exit_interrupted;
        throw;
    }
}

} // namespace quill::cli
