// The settings record as JSON text.
//
// [SECTION] Encoding: the persisted fields in a fixed order
// [SECTION] Decoding: check everything first, then write
#include "app/settings.h"

#include "lib/log.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace quill {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// [SECTION] Encoding: the persisted fields in a fixed order

ordered_json encode_find(const FindPanel& p) {
    ordered_json j = ordered_json::object();
    j["column"] = p.column;
    j["find"] = p.find;
    j["find_buf"] = p.find_buf;
    j["replace"] = p.replace;
    j["replace_buf"] = p.replace_buf;
    j["search_replace_path"] = p.search_replace_path;
    j["path_buf"] = p.path_buf;
    j["dirty"] = p.dirty;
    j["case_sensitive"] = p.case_sensitive;
    return j;
}

ordered_json encode_order(const OrderPanel& p) {
    ordered_json rules = ordered_json::array();
    for (const auto& r : p.list) {
        ordered_json rule = ordered_json::object();
        rule["column"] = r.column;
        rule["operator"] = variant_name(r.operator_);
        rule["variable"] = r.variable;
        rules.push_back(std::move(rule));
    }
    ordered_json j = ordered_json::object();
    j["list"] = std::move(rules);
    j["column"] = p.column;
    j["operator"] = variant_name(p.operator_);
    return j;
}

ordered_json encode_duplicates(const Duplicates& d) {
    ordered_json j = ordered_json::object();
    for_each_stage(d.panels, [&](const auto& s) { j[find_stage(s.id).name] = s.encode(); });
    j["remove"] = d.remove.encode();
    std::shared_lock lock(d.order->lock);
    j["order"] = encode_order(d.order->panel);
    return j;
}

// [SECTION] Decoding: check everything first, then write

bool decode_find(SettingsReader& d, const json& j, FindPanel& p) {
    return d.field(j, "column", p.column) && d.field(j, "find", p.find) &&
           d.field(j, "find_buf", p.find_buf) && d.field(j, "replace", p.replace) &&
           d.field(j, "replace_buf", p.replace_buf) &&
           d.field(j, "search_replace_path", p.search_replace_path) && d.field(j, "path_buf", p.path_buf) &&
           d.field(j, "dirty", p.dirty) && d.field(j, "case_sensitive", p.case_sensitive);
}

// The editor state the window also keeps: the tag editor's switch and the rule being composed.
bool decode_duplicates(SettingsReader& d, const json& j, Duplicates& dup, OrderPanel& order) {
    bool ok = true;
    for_each_stage(dup.panels, [&](auto& s) {
        if constexpr (requires { s.decode_window(d, j); })
            ok = ok &&
                 d.record(j, find_stage(s.id).name, [&](const json& b) { return s.decode_window(d, b); });
    });
    return ok && d.record(j, "order", [&](const json& b) {
        return d.field(b, "column", order.column) && d.field(b, "operator", order.operator_);
    });
}

} // namespace

std::string encode_settings(const FindPanel& find_replace, const Duplicates& duplicates) {
    ordered_json j = ordered_json::object();
    j["find_replace"] = encode_find(find_replace);
    j["duplicates"] = encode_duplicates(duplicates);
    // Text that is not valid UTF-8 (a column name from a damaged library) is written with
    // U+FFFD in its place rather than losing the whole save.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool decode_settings(const std::string& text, FindPanel& find_replace, Duplicates& duplicates) {
    const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
        return false;
    }

    OrderPanel& order = duplicates.order->panel;
    RunSettings run{duplicates.options(), duplicates.remove.options};
    SettingsReader d;
    bool ok = d.record(j, "find_replace", [&](const json& f) { return decode_find(d, f, find_replace); }) &&
              d.record(j, "duplicates", [&](const json& f) {
                  return decode_run(d, f, run) && decode_duplicates(d, f, duplicates, order);
              });
    if (!ok) {
        return false;
    }

    {
        std::unique_lock lock(duplicates.order->lock);
        d.commit();
    }
    duplicates.apply(run.search);
    duplicates.remove.options = run.removal;
    return true;
}

} // namespace quill
