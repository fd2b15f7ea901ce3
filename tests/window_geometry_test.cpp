// A restored window rectangle fitted into a monitor's work area.
#include "app/window_geometry.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>

namespace quill {

// GoogleTest finds this by argument-dependent lookup, so it stays in `quill`, outside the unnamed
// namespace; a failed comparison then prints as "530,274 750x750".
std::ostream& operator<<(std::ostream& out, const WindowRect& r) {
    return out << r.x << ',' << r.y << ' ' << r.w << 'x' << r.h;
}

namespace {

TEST(WindowGeometry, FitsTheStoredRectangleIntoTheWorkArea) {
    const WindowRect screen{0, 0, 1280, 1024};
    const WindowRect panelled{1920, 27, 1920, 1053}; // a second monitor below a top panel
    struct Case {
        const char* name;
        WindowRect stored, area, fitted;
    };
    // Size is settled before position: 750x750 at 1000,900 keeps its size and moves to 1280 - 750
    // = 530 and 1024 - 750 = 274. The minimum beats the area, so 600x480 still yields 620x620 at
    // the area's origin. With INT_MAX in both x and w, a plain int x + w would overflow.
    const Case cases[] = {
        {"inside already", {90, 60, 750, 750}, screen, {90, 60, 750, 750}},
        {"far too tall", {90, 60, 620, 100000000}, screen, {90, 0, 620, 1024}},
        {"far too wide and far right", {INT_MAX, 10, INT_MAX, 700}, screen, {0, 10, 1280, 700}},
        {"below the minimum", {10, 10, 100, 5}, screen, {10, 10, 620, 620}},
        {"past the right and bottom edges", {1000, 900, 750, 750}, screen, {530, 274, 750, 750}},
        {"left of and above the area", {-5000, -40, 750, 750}, screen, {0, 0, 750, 750}},
        {"area with an offset", {1900, 0, 800, 2000}, panelled, {1920, 27, 800, 1053}},
        {"area smaller than the minimum", {50, 50, 750, 750}, {0, 0, 600, 480}, {0, 0, 620, 620}},
    };
    // 620 is the minimum for width and height alike.
    for (const auto& c : cases) EXPECT_EQ(fit_window(c.stored, c.area, 620), c.fitted) << c.name;
}

} // namespace
} // namespace quill
