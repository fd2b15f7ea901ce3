#include "app/window_geometry.h"

#include <algorithm>

namespace quill {

namespace {

// `low` wins when `high` is below it, unlike std::clamp, which requires low <= high.
int fit(int value, int low, int high) {
    return std::max(low, std::min(value, high));
}

} // namespace

WindowRect fit_window(const WindowRect& window, const WindowRect& area, int minimum) {
    WindowRect r;
    r.w = std::clamp(window.w, minimum, std::max(minimum, area.w));
    r.h = std::clamp(window.h, minimum, std::max(minimum, area.h));
    r.x = fit(window.x, area.x, area.x + area.w - r.w);
    r.y = fit(window.y, area.y, area.y + area.h - r.h);
    return r;
}

} // namespace quill
