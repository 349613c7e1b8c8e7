/*
 * Checks PopoverWindow::placement against fixed anchors: it centres the popover below an anchor
 * near the top, puts it above one near the bottom, clamps it a margin inside the screen edges, and
 * falls back to the top-right corner when the anchor is unknown.
 */
#include "PopoverWindow.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

TEST(PopoverWindowPlacement, BelowOrAboveTheAnchorAndAlwaysOnScreen) {
    const QRect screen(0, 0, 1280, 1024);
    const QSize size(PopoverWindow::contentWidth, PopoverWindow::contentHeight);
    const int m = PopoverWindow::margin;
    struct Case {
        const char* name;
        QPoint anchor;
        bool known;
        QPoint topLeft;
    };
    // The expected corners write the content size out as 356 by 496, so 178 is half the width; at
    // the right edge, for example, 1275 - 178 would run past 1280 and is clamped to 1280 - m -
    // 356.
    const std::vector<Case> cases = {
        {"top bar, middle: centred below", {640, 24}, true, {640 - 178, 24 + m}},
        {"top bar, right edge: clamped left", {1275, 24}, true, {1280 - m - 356, 24 + m}},
        {"top bar, left edge: clamped right", {3, 24}, true, {m, 24 + m}},
        {"bottom panel: above the anchor", {640, 1010}, true, {640 - 178, 1010 - m - 496}},
        {"unknown anchor: top right", {}, false, {1280 - m - 356, m}},
    };
    for (const auto& c : cases) {
        const QRect placed = PopoverWindow::placement(screen, size, c.anchor, c.known);
        EXPECT_EQ(placed.topLeft(), c.topLeft) << c.name;
        EXPECT_EQ(placed.size(), size) << c.name;
        EXPECT_TRUE(screen.contains(placed)) << c.name;
    }
    // A work area that does not start at the origin (a second screen, a panel on the left).
    const QRect second(1280, 40, 1920, 1040);
    // This work area spans x 1280 to 3200 and starts at y 40, so an anchor at x 3190 is clamped
    // from the right and one at y 30 lies above the area.
    const QRect placed = PopoverWindow::placement(second, size, {3190, 30}, true);
    EXPECT_TRUE(second.contains(placed));
    EXPECT_EQ(placed.top(), 40 + m) << "an anchor above the work area still places the popover inside it";
}

} // namespace
} // namespace quon
