// The command line of quillmate-cli: what a run was asked to do, parsed with CLI11.
#pragma once

#include "duplicates/removal/remove.h"
#include "find_replace/find_replace.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quill::cli {

enum class Verb { Search, Remove, Replace };

struct Command {
    Verb verb = Verb::Search;
    std::string library;
    bool json = false;
    bool quiet = false;
    // search and remove
    std::optional<std::string> settings;            // the settings record's file
    std::optional<std::vector<std::string>> stages; // stage names, overriding the settings
    std::optional<std::string> compare;             // the second library of the compare stage
    std::optional<std::string> csv;                 // where to write every group as CSV
    bool unsafe = false;
    bool no_dupes_db = false;
    std::optional<Delete> remove_files;
    // replace
    FindOptions find;
    bool count_only = false;
};

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_interrupted = 130;

// The command, or the exit status once help, the version or a usage error has been printed.
std::variant<Command, int> parse_arguments(int argc, const char* const* argv);

} // namespace quill::cli
