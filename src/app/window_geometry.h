// Where a restored main window goes: its stored rectangle fitted into a monitor's work area.
#pragma once

namespace quill {

struct WindowRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const WindowRect&) const = default;
};

// `window` with its size brought into [minimum, area size] and then moved the least distance
// that puts it inside `area`. The minimum wins over an area smaller than it; the window then
// starts at the area's top-left corner.
WindowRect fit_window(const WindowRect& window, const WindowRect& area, int minimum);

} // namespace quill
