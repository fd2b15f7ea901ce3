/*
 * Turns one JSON value into a C++ value only when its JSON type matches, without converting
 * anything. SettingsReader::field takes a nullopt from here as a wrong value and queues no write
 * for it.
 */
#include "lib/settings_reader.h"

namespace quill {

template <> std::optional<bool> parse<bool>(const nlohmann::json& j) {
    if (!j.is_boolean()) return std::nullopt;
    return j.get<bool>();
}

template <> std::optional<std::string> parse<std::string>(const nlohmann::json& j) {
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
}

template <> std::optional<std::vector<std::string>> parse<std::vector<std::string>>(const nlohmann::json& j) {
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : j) {
        auto text = parse<std::string>(e);
        // One element that is not a string rejects the whole array.
        if (!text) return std::nullopt;
        out.push_back(std::move(*text));
    }
    return out;
}

} // namespace quill
