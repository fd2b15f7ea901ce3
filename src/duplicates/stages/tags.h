// Tags stage: file names carrying AudioSuite processing tags or other listed texts.
#pragma once

#include "duplicates/stages/stage.h"
#include "lib/list_edit.h"

#include <string>
#include <vector>

namespace quill {

const std::vector<std::string>& default_tags(); // the 43 standard tags, in display order
const std::vector<std::string>& kestrel_tags(); // the 49 tags of the Kestrel preset

// What the Tags stage needs to run, free of the interface's list selection.
struct TagsOptions {
    bool enabled = false;
    std::vector<std::string> tags = default_tags();

    bool runs() const { return enabled; }
    StageResult run(const Database& database, const StageInputs& in, const TaskContext& ctx) const;
    // An empty tag is in every file name, so one written into the record by hand would mark every
    // record; the tag editor refuses it, and so does reading ("Ignored an empty tag in the settings").
    bool decode(SettingsReader& reader, const nlohmann::json& record);
};

// The Tags stage: every record whose file name contains one of the tags as literal text (ASCII
// letters without regard to case, as LIKE compares them). The names are read once, by up to
// queries_in_flight queries over row-id ranges, each on its own pooled connection; every tag is then
// matched in memory, and each tag's job says "Searching for tag: <tag>" and reports its position
// when it finishes. A mark's reason is "Tag '<tag>'" for the first of its tags in the list. Prints
// "Found Tags". Throws DbError (SQLITE_INTERRUPT once `ctx` is stopped).
StageResult run_tags(const Database& database, const TagsOptions& options, const TaskContext& ctx);

struct Tags {
    static constexpr StageId id = StageId::Tags;
    TagsOptions options;
    ListEdit edit; // the tag editor's entry and selection
    Node node;
    bool open_panel = false; // set for one frame to switch to the tag editor

    // On, with the Kestrel tag list; old selected positions would point at other tags, so they go too.
    void kestrel_default() {
        options = {true, kestrel_tags()};
        edit.selected.clear();
    }
    nlohmann::ordered_json encode() const;
    bool decode_window(SettingsReader& reader, const nlohmann::json& record);
};

} // namespace quill
