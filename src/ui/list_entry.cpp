#include "ui/list_entry.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace quill {

void add_entry(std::vector<std::string>& list, ListEdit& edit) {
    if (edit.entry.empty()) return;
    list.push_back(std::move(edit.entry));
    edit.entry.clear();

    // Each key is computed once; a comparator that lower-cased on every call would redo the
    // Unicode mapping O(n log n) times.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(list.size());
    for (auto& item : list) keyed.emplace_back(unicode_lower(item), std::move(item));
    // std::string compares through char_traits<char>, which orders bytes as unsigned char: the
    // UTF-8 byte order, with a prefix first.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < list.size(); ++i) list[i] = std::move(keyed[i].second);
}

std::string unicode_lower(const std::string& text) {
    // glib's mapping does not depend on the process locale, unlike towlower. It needs valid
    // UTF-8, so valid runs are mapped and any other byte (including NUL) is kept as it is.
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const gchar* valid_end = nullptr;
        g_utf8_validate(p, end - p, &valid_end);
        if (valid_end > p) {
            gchar* lower = g_utf8_strdown(p, valid_end - p);
            out += lower;
            g_free(lower);
            p = valid_end;
        }
        if (p < end) out += *p++; // the byte that stopped validation
    }
    return out;
}

} // namespace quill
