// SettingsReader: reads a stored JSON record into plain structs, checking everything before it
// writes, so a record that is wrong anywhere changes nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quill {

// Each parse<T> accepts exactly one JSON type; anything else is a wrong record. A type of a higher
// layer gets its own specialization where it is defined.
template <typename T> std::optional<T> parse(const nlohmann::json& j);
template <> std::optional<bool> parse<bool>(const nlohmann::json& j);
template <> std::optional<std::string> parse<std::string>(const nlohmann::json& j);
template <> std::optional<std::vector<std::string>> parse<std::vector<std::string>>(const nlohmann::json& j);

// An enumeration stored by its variant name (found through `variants(E{})` and `variant_name`),
// matched exactly, case included.
template <typename E> std::optional<E> parse_enum(const nlohmann::json& j) {
    if (!j.is_string()) return std::nullopt;
    const auto& name = j.get_ref<const std::string&>();
    for (E v : variants(E{}))
        if (name == variant_name(v)) return v;
    return std::nullopt;
}

class SettingsReader {
public:
    // Queues `out` = obj[key] when the key is present; false when its value has the wrong type.
    template <typename T> bool field(const nlohmann::json& obj, const char* key, T& out) {
        auto it = obj.find(key);
        if (it == obj.end()) return true;
        std::optional<T> value;
        if constexpr (std::is_enum_v<T>)
            value = parse_enum<T>(*it);
        else
            value = parse<T>(*it);
        if (!value) return false;
        writes_.push_back([&out, v = std::move(*value)]() mutable { out = std::move(v); });
        return true;
    }

    // Runs `read` on the sub-record obj[key] when present; false when it is not an object.
    template <typename F> bool record(const nlohmann::json& obj, const char* key, F&& read) {
        auto it = obj.find(key);
        return it == obj.end() || (it->is_object() && read(*it));
    }

    // A stored editable list, {"list": [texts]}; its selection is never stored.
    bool list(const nlohmann::json& obj, const char* key, std::vector<std::string>& out) {
        return record(obj, key, [&](const nlohmann::json& j) { return field(j, "list", out); });
    }

    // Queues a write that runs with the others at commit().
    void later(std::function<void()> write) { writes_.push_back(std::move(write)); }

    // Carries out every queued write, in order.
    void commit() {
        for (auto& write : writes_) write();
        writes_.clear();
    }

private:
    std::vector<std::function<void()>> writes_;
};

} // namespace quill
