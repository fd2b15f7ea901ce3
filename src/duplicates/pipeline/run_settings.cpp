/*
 * Turns JSON text into RunSettings, all or nothing. decode_run_settings parses the text and hands
 * the "duplicates" record to decode_run, which reads the stages, then the removal options, then
 * the rule list. A failure at any step ends in nullopt.
 */
#include "duplicates/pipeline/run_settings.h"

#include <utility>
#include <vector>

namespace quill {

using nlohmann::json;

// A rule needs all three fields: a rule without its column or operator cannot rank anything, and
// guessing one would silently change which record survives. The written form always has all three.
template <>
std::optional<std::vector<PreservationLogic>> parse<std::vector<PreservationLogic>>(const json& j) {
    // A value that is not an array fails, while an empty array succeeds with an empty list.
    if (!j.is_array()) return std::nullopt;
    std::vector<PreservationLogic> out;
    for (const auto& e : j) {
        // Checked before the at() calls below, which throw on a missing key. Other keys are
        // ignored.
        if (!e.is_object() || !e.contains("column") || !e.contains("operator") || !e.contains("variable"))
            return std::nullopt;
        auto column = parse<std::string>(e.at("column"));
        auto op = parse_enum<OrderOperator>(e.at("operator"));
        auto variable = parse<std::string>(e.at("variable"));
        // One unreadable field rejects the whole list, not just its rule.
        if (!column || !op || !variable) return std::nullopt;
        out.push_back({std::move(*column), *op, std::move(*variable)});
    }
    return out;
}

// Fills run as it goes, so after false it may be half written and must be dropped.
bool decode_run(SettingsReader& reader, const json& duplicates, RunSettings& run) {
    for (const Stage& stage : stages()) {
        const bool ok = reader.record(duplicates, stage.name, [&](const json& record) {
            return stage.decode(reader, record, run.search);
        });
        if (!ok) return false;
    }
    // The && stops at a failed "remove", leaving "order" unread.
    return reader.record(duplicates, "remove", [&](const json& r) {
        return run.removal.decode(reader, r);
    }) && reader.record(duplicates, "order", [&](const json& r) {
        return reader.field(r, "list", run.search.order);
    });
}

std::optional<RunSettings> decode_run_settings(const std::string& text) {
    const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Malformed text arrives here as a discarded value, not an exception; valid JSON such as [1]
    // is refused too.
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    RunSettings run;
    SettingsReader reader;
    if (!reader.record(j, "duplicates", [&](const json& f) { return decode_run(reader, f, run); }))
        return std::nullopt;
    // Reached only once everything has decoded.
    reader.commit();
    return run;
}

} // namespace quill
