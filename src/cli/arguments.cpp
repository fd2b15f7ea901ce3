/*
 * Turns the argument list into a Command, or into an exit status when the run should end right
 * there. A single Command is created first and the subcommands' options are bound to its fields,
 * so the parse itself fills it and it has to outlive the parse. Search and remove share one set of
 * options, while replace declares its own. Checks that the declarations cannot make follow the
 * parse, and the verb is set last.
 */
#include "cli/arguments.h"

#include "duplicates/search/search.h"

#include <CLI/CLI.hpp>

namespace quill::cli {

namespace {

// The comma goes in front of a name once the text is not empty, so stages a and b give "a,b" with
// no comma at either end.
std::string stage_names() {
    std::string names;
    for (const Stage& stage : stages()) names += std::string(names.empty() ? "" : ",") + stage.name;
    return names;
}

void add_output_flags(CLI::App& sub, Command& c) {
    sub.add_flag("--json", c.json, "Print the result as one JSON document on standard output");
    sub.add_flag("--quiet", c.quiet, "No progress and no diagnostic lines; a failure still says why");
}

// `removes` adds the options that decide what is deleted and how. Search is set up without them,
// so "search --unsafe" is a usage error rather than a flag silently ignored.
void add_search_options(CLI::App& sub, Command& c, bool removes) {
    sub.add_option("LIBRARY", c.library, "The library database (.sqlite)")->required();
    sub.add_option("--settings", c.settings,
                   "The settings record (the JSON the window stores under \"app\"); default: the "
                   "search choices of the user's stored settings, else the defaults")
        ->type_name("FILE");
    // A plain text, split here: CLI11 reads an empty list ("") as no option at all.
    sub.add_option_function<std::string>(
           "--stages",
           [&c](const std::string& list) {
               // Engages the optional before any name is read, so --stages "" leaves an empty
               // list, not a missing one: choose_stages() then turns the stages off instead of
               // keeping the settings' choice.
               c.stages.emplace();
               std::string name;
               // The added comma closes the last name, and empty pieces are skipped: "a,,b" gives
               // a and b. Spaces stay part of a name; choose_stages() later rejects names it does
               // not know.
               for (char ch : list + ',') {
                   if (ch != ',') {
                       name += ch;
                   } else if (!name.empty()) {
                       c.stages->push_back(name);
                       name.clear();
                   }
               }
           },
           "Comma list of " + stage_names() + "; overrides which stages run (\"\" runs none)")
        ->type_name("LIST");
    // Without --stages this also switches the compare stage on; with --stages the list has to name
    // that stage, or choose_stages() fails with exit_usage.
    sub.add_option("--compare", c.compare, "The comparison library for the compare stage")
        ->type_name("OTHER");
    sub.add_option("--csv", c.csv, "Write every duplicate group, kept and marked records, as CSV to FILE")
        ->type_name("FILE");
    if (removes) {
        sub.add_flag("--unsafe", c.unsafe, "Delete from LIBRARY itself instead of a _thinned copy");
        sub.add_flag("--no-dupes-db", c.no_dupes_db, "Do not write the _dupes database");
        // Stays empty unless given, and search_and_remove() then keeps the settings' choice about
        // files.
        sub.add_option("--remove-files", c.remove_files,
                       "Also remove the marked records' audio files no surviving record needs")
            // Without a description of its own the check would spell out its map in the help.
            ->transform(CLI::CheckedTransformer(std::map<std::string, Delete>{{"trash", Delete::Trash},
                                                                              {"delete", Delete::Permanent}})
                            .description(""))
            ->type_name("trash|delete");
    }
    add_output_flags(sub, c);
}

} // namespace

std::variant<Command, int> parse_arguments(int argc, const char* const* argv) {
    Command c;
    CLI::App app{"Finds and removes duplicate records in a sound library database, and finds and "
                 "replaces metadata text, without a window.",
                 "quillmate-cli"};
    app.set_version_flag("--version", "quillmate-cli " QUILL_VERSION);
    app.require_subcommand(1);
    app.footer("Examples:\n"
               "  quillmate-cli search Sounds.sqlite --stages basic --json > marked.json\n"
               "  quillmate-cli remove Sounds.sqlite --settings settings.json --remove-files trash\n"
               "  quillmate-cli replace Sounds.sqlite --find Door --replace Gate --column Description\n"
               "Exit status: 0 success, 1 a stage or the removal failed or the library cannot be "
               "opened, 2 wrong usage, 130 interrupted.");

    auto* search = app.add_subcommand("search", "Mark duplicates and print the result; changes nothing");
    add_search_options(*search, c, false);
    search->footer("Example: quillmate-cli search Sounds.sqlite --stages basic --json");

    auto* remove = app.add_subcommand(
        "remove", "Search, then remove the marked records as the window's \"Remove Duplicates\" does");
    add_search_options(*remove, c, true);
    remove->footer("Without --settings the removal never takes the window's stored choices: it writes "
                   "_thinned and _dupes copies and removes no file unless --unsafe, --no-dupes-db or "
                   "--remove-files say otherwise.\n"
                   "Example: quillmate-cli remove Sounds.sqlite --no-dupes-db --remove-files trash");

    auto* replace = app.add_subcommand("replace", "Find and replace text in one column or in the file paths");
    replace->add_option("LIBRARY", c.library, "The library database (.sqlite)")->required();
    replace->add_option("--find", c.find.find, "The text to find, literally")->required();
    replace->add_option("--replace", c.find.replace, "The text to put in its place")->required();
    auto* paths = replace->add_flag("--paths", c.find.search_replace_path,
                                    "Work on the file paths (FilePath, Filename, Pathname)");
    auto* column =
        replace->add_option("--column", c.find.column, "Work on this metadata column")->type_name("NAME");
    // Giving both is a usage error. Giving neither cannot be ruled out by an exclusion, so that is
    // checked after the parse.
    paths->excludes(column);
    column->excludes(paths);
    replace->add_flag("--case-sensitive", c.find.case_sensitive, "Match with case");
    replace->add_flag("--dirty", c.find.dirty, "Mark changed records dirty (with --column)");
    replace->add_flag("--count-only", c.count_only, "Only count the matching records");
    add_output_flags(*replace, c);
    replace->footer("Example: quillmate-cli replace Sounds.sqlite --find /Old/ --replace /New/ --paths");

    try {
        app.parse(argc, argv);
        if (replace->parsed() && !c.find.search_replace_path && c.find.column.empty())
            throw CLI::RequiredError("replace needs --paths or --column NAME");
        // required() asks only that --find is present, so an explicit empty text gets this far.
        if (replace->parsed() && c.find.find.empty())
            throw CLI::ValidationError("--find", "the text is empty");
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help and --version, with code 0; exit() prints the matching text
        // and returns the code. Its error codes, such as 105 for a ValidationError, are folded
        // into exit_usage.
        const int status = app.exit(e);
        return status == 0 ? exit_ok : exit_usage;
    }
    // The parse demands exactly one subcommand, so when neither remove nor replace was given it
    // was search.
    c.verb = remove->parsed() ? Verb::Remove : replace->parsed() ? Verb::Replace : Verb::Search;
    return c;
}

} // namespace quill::cli
