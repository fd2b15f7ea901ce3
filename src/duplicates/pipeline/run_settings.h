// What a run takes from the settings record: the options of the search and of the removal, read
// without the window's state, so the command line runs a stored record as the window would.
#pragma once

#include "duplicates/removal/remove.h"
#include "duplicates/stages/stages.h"
#include "lib/settings_reader.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quill {

struct RunSettings {
    SearchOptions search;
    RemovalOptions removal;
};

// Queues the run's choices of the "duplicates" record into `run`: every stage's record under its
// name, "remove" and the rule list of "order". False when a value has the wrong type.
bool decode_run(SettingsReader& reader, const nlohmann::json& duplicates, RunSettings& run);

// Reads the run's choices of a stored settings record over the defaults; nothing when the text is
// not JSON, a value has the wrong type, or an enumeration name is unknown.
std::optional<RunSettings> decode_run_settings(const std::string& text);

} // namespace quill
