/*
 * Ties each stage id to a row of plain function pointers, so callers can switch, run or decode a
 * stage without knowing its options type. Each row's functions pick their own element out of the
 * SearchOptions tuple and forward to it. The table is constant; a run's settings live in the
 * SearchOptions passed in.
 */
#include "duplicates/stages/stages.h"

namespace quill {

namespace {

// The lambdas capture nothing, which lets them convert to the function pointers of Stage.
template <typename O> constexpr Stage row(StageId id, const char* name, const char* title) {
    return {
        id,
        name,
        title,
        [](const SearchOptions& o) { return o.get<O>().runs(); },
        [](SearchOptions& o, bool on) { o.get<O>().enabled = on; },
        [](const Database& database, const SearchOptions& o, const TaskContext& ctx) {
            // StageInputs holds references only, so this set must be a local that outlives the
            // call.
            const std::set<std::string> columns = o.metadata_columns();
            return o.get<O>().run(database, StageInputs{o.order, columns}, ctx);
        },
        [](SettingsReader& reader, const nlohmann::json& record, SearchOptions& o) {
            return o.get<O>().decode(reader, record);
        },
    };
}

constexpr std::array<Stage, stage_count> table{
    row<BasicOptions>(StageId::Basic, "basic", "Basic"),
    row<DeepOptions>(StageId::Deep, "deep", "Deep"),
    row<TagsOptions>(StageId::Tags, "tags", "Tags"),
    row<WavesOptions>(StageId::Waves, "waves", "Waveforms"),
    row<CompareOptions>(StageId::Compare, "compare", "Compare"),
    row<SimilarOptions>(StageId::Similar, "similar", "Similar Audio"),
};

// find_stage(StageId) reads the row at the id's position.
static_assert([] {
    // Swapping the Deep and Tags rows, for example, would fail the build here.
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].id != static_cast<StageId>(i)) return false;
    return true;
}());

} // namespace

std::set<std::string> SearchOptions::metadata_columns() const {
    std::set<std::string> columns{"rowid", "Filename", "Pathname", "FilePath"};
    const auto& criteria = get<BasicOptions>().criteria;
    columns.insert(criteria.begin(), criteria.end());
    // A column that is both a criterion and a rule's is kept once, as this is a set.
    for (const auto& rule : order) columns.insert(rule.column);
    return columns;
}

const std::array<Stage, stage_count>& stages() {
    return table;
}

const Stage* find_stage(const std::string& name) {
    for (const Stage& stage : stages())
        if (name == stage.name) return &stage;
    return nullptr;
}

const Stage& find_stage(StageId id) {
    // The id is not range-checked: it must be below stage_count.
    return stages()[static_cast<size_t>(id)];
}

} // namespace quill
