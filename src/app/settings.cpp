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

ordered_json selectable(const SelectableList& l) {
    return ordered_json{{"list", l.list}};
}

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
    j["basic"] = {{"enabled", d.basic.enabled},
                  {"match_criteria", selectable(d.basic.match_criteria)},
                  {"match_null", d.basic.match_null}};
    j["deep"] = {{"enabled", d.deep.enabled}, {"ignore_extension", d.deep.ignore_extension}};
    j["tags"] = {
        {"enabled", d.tags.enabled}, {"list", selectable(d.tags.list)}, {"open_panel", d.tags.open_panel}};
    j["waves"] = {{"enabled", d.waves.enabled}, {"ignore_filetype", d.waves.ignore_filetype}};
    j["compare"] = {{"enabled", d.compare.enabled}};
    j["remove"] = {{"safe", d.remove.safe},
                   {"dupes_db", d.remove.dupes_db},
                   {"remove_files", d.remove.remove_files},
                   {"delete_action", variant_name(d.remove.delete_action)}};
    std::shared_lock lock(d.order->lock);
    j["order"] = encode_order(d.order->panel);
    return j;
}

// [SECTION] Decoding: check everything first, then write

// Each parse<T> accepts exactly one JSON type; anything else is a wrong record.
template <typename T> std::optional<T> parse(const json& j);

template <> std::optional<bool> parse<bool>(const json& j) {
    if (!j.is_boolean()) {
        return std::nullopt;
    }
    return j.get<bool>();
}

template <> std::optional<std::string> parse<std::string>(const json& j) {
    if (!j.is_string()) {
        return std::nullopt;
    }
    return j.get<std::string>();
}

template <> std::optional<std::vector<std::string>> parse<std::vector<std::string>>(const json& j) {
    if (!j.is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& e : j) {
        auto text = parse<std::string>(e);
        if (!text) {
            return std::nullopt;
        }
        out.push_back(std::move(*text));
    }
    return out;
}

// Enumerations are stored by variant name, matched exactly (case included).
template <typename E> std::optional<E> parse_enum(const json& j) {
    if (!j.is_string()) {
        return std::nullopt;
    }
    const auto& name = j.get_ref<const std::string&>();
    for (E v : variants(E{})) {
        if (name == variant_name(v)) {
            return v;
        }
    }
    return std::nullopt;
}

template <> std::optional<Delete> parse<Delete>(const json& j) {
    return parse_enum<Delete>(j);
}
template <> std::optional<OrderOperator> parse<OrderOperator>(const json& j) {
    return parse_enum<OrderOperator>(j);
}

// A rule needs all three fields: a rule without its column or operator cannot rank anything, and
// guessing one would silently change which record survives. The written form always has all three.
template <>
std::optional<std::vector<PreservationLogic>> parse<std::vector<PreservationLogic>>(const json& j) {
    if (!j.is_array()) {
        return std::nullopt;
    }
    std::vector<PreservationLogic> out;
    for (const auto& e : j) {
        if (!e.is_object() || !e.contains("column") || !e.contains("operator") || !e.contains("variable")) {
            return std::nullopt;
        }
        auto column = parse<std::string>(e.at("column"));
        auto op = parse<OrderOperator>(e.at("operator"));
        auto variable = parse<std::string>(e.at("variable"));
        if (!column || !op || !variable) {
            return std::nullopt;
        }
        out.push_back({std::move(*column), *op, std::move(*variable)});
    }
    return out;
}

// Checks a stored record and queues its writes; nothing reaches the records until commit(), so a
// fault found late leaves them as they were.
class Decoder {
public:
    // Queues `out` = obj[key] when the key is present; false when its value has the wrong type.
    template <typename T> bool field(const json& obj, const char* key, T& out) {
        auto it = obj.find(key);
        if (it == obj.end()) {
            return true;
        }
        auto value = parse<T>(*it);
        if (!value) {
            return false;
        }
        writes_.push_back([&out, v = std::move(*value)]() mutable { out = std::move(v); });
        return true;
    }

    // Runs `read` on the sub-record obj[key] when present; false when it is not an object.
    template <typename F> bool record(const json& obj, const char* key, F&& read) {
        auto it = obj.find(key);
        return it == obj.end() || (it->is_object() && read(*it));
    }

    void later(std::function<void()> write) { writes_.push_back(std::move(write)); }

    void commit() {
        for (auto& write : writes_) {
            write();
        }
        writes_.clear();
    }

private:
    std::vector<std::function<void()>> writes_;
};

// A stored selectable list: {"list": [texts]}; its selection is never stored.
bool decode_list(Decoder& d, const json& obj, const char* key, std::vector<std::string>& list) {
    return d.record(obj, key, [&](const json& j) { return d.field(j, "list", list); });
}

// The tag list: an empty tag is in every file name, so one written into the record by hand would
// mark every record; the tag editor refuses it, and so does reading.
bool decode_tags(Decoder& d, const json& obj, std::vector<std::string>& tags) {
    if (!decode_list(d, obj, "list", tags)) {
        return false;
    }
    d.later([&tags] {
        if (std::erase(tags, std::string()) > 0) {
            log::error("Ignored an empty tag in the settings");
        }
    });
    return true;
}

bool decode_find(Decoder& d, const json& j, FindPanel& p) {
    return d.field(j, "column", p.column) && d.field(j, "find", p.find) &&
           d.field(j, "find_buf", p.find_buf) && d.field(j, "replace", p.replace) &&
           d.field(j, "replace_buf", p.replace_buf) &&
           d.field(j, "search_replace_path", p.search_replace_path) && d.field(j, "path_buf", p.path_buf) &&
           d.field(j, "dirty", p.dirty) && d.field(j, "case_sensitive", p.case_sensitive);
}

// The run's choices of the "duplicates" record; the interface's own fields are read by
// decode_duplicates below.
bool decode_run(Decoder& d, const json& j, RunSettings& run) {
    SearchOptions& s = run.search;
    RemovalOptions& r = run.removal;
    return d.record(j, "basic", [&](const json& b) {
        return d.field(b, "enabled", s.basic.enabled) &&
               decode_list(d, b, "match_criteria", s.basic.criteria) &&
               d.field(b, "match_null", s.basic.match_null);
    }) && d.record(j, "deep", [&](const json& b) {
        return d.field(b, "enabled", s.deep.enabled) &&
               d.field(b, "ignore_extension", s.deep.ignore_extension);
    }) && d.record(j, "tags", [&](const json& b) {
        return d.field(b, "enabled", s.tags.enabled) && decode_tags(d, b, s.tags.tags);
    }) && d.record(j, "waves", [&](const json& b) {
        return d.field(b, "enabled", s.waves.enabled) &&
               d.field(b, "ignore_filetype", s.waves.ignore_filetype);
    }) && d.record(j, "compare", [&](const json& b) {
        return d.field(b, "enabled", s.compare.enabled);
    }) && d.record(j, "remove", [&](const json& b) {
        return d.field(b, "safe", r.safe) && d.field(b, "dupes_db", r.dupes_db) &&
               d.field(b, "remove_files", r.remove_files) && d.field(b, "delete_action", r.delete_action);
    }) && d.record(j, "order", [&](const json& b) { return d.field(b, "list", s.order); });
}

// The editor state the window also keeps: the tag editor's switch and the rule being composed.
bool decode_duplicates(Decoder& d, const json& j, Duplicates& dup, OrderPanel& order) {
    return d.record(j, "tags", [&](const json& b) {
        return d.field(b, "open_panel", dup.tags.open_panel);
    }) && d.record(j, "order", [&](const json& b) {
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
    RunSettings run{duplicates.options(), duplicates.remove.options()};
    Decoder d;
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
    duplicates.remove.set_options(run.removal);
    return true;
}

std::optional<RunSettings> decode_run_settings(const std::string& text) {
    const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    RunSettings run;
    Decoder d;
    if (!d.record(j, "duplicates", [&](const json& f) { return decode_run(d, f, run); })) return std::nullopt;
    d.commit();
    return run;
}

} // namespace quill
