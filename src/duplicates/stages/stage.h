// What every stage module builds on: the node it reports through, what one run gives every stage,
// and the reader its stored options come through.
#pragma once

#include "duplicates/rules/order.h"
#include "duplicates/stages/node.h"
#include "lib/database.h"
#include "lib/settings_reader.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace quill {

// What a run shares with every stage, whatever its options.
struct StageInputs {
    const std::vector<PreservationLogic>& rules; // best record first
    const std::set<std::string>& columns;        // what a stage that ranks in memory reads of each row
};

// Each stage module has, beside its work functions:
//  - `XOptions`, what a run of it needs, free of the window's state, with
//      bool runs() const;                  whether a run with these options includes the stage
//      StageResult run(const Database&, const StageInputs&, const TaskContext&) const;
//      bool decode(SettingsReader&, const nlohmann::json& record);  its stored options, queued
//  - `X`, its window state: `static constexpr StageId id`, `XOptions options`, `Node node`,
//    whatever its drawing needs between frames, and
//      nlohmann::ordered_json encode() const;  its stored record, keys in the order written
//    and, when it stores window state too, `bool decode_window(SettingsReader&, const json&)`;
//  - `render_stage(X&, const Database*)` in its view.
// The stage tables (stages.h, stages_view.h) are the only other places a stage is named.

} // namespace quill
