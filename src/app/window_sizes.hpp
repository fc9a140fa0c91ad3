// The window's geometry rules, free of any toolkit so that tests reach them without a display.
#pragma once

#include <cstdint>
#include <optional>

namespace corvantis::app {

struct WindowSizes {
    int width = 0;
    int height = 0;
    int minWidth = 0;
    int minHeight = 0;
};

struct AreaSize {
    int width = 0;
    int height = 0;
};

// Sizes in pixels at `dpi` (96 = one pixel per logical point): 780 × 560 and the minimum 540 × 420,
// scaled; the initial size stays 32 pixels inside a known work area, and the minimum never exceeds
// the initial size.
[[nodiscard]] WindowSizes windowSizes(int dpi, std::optional<AreaSize> workArea);

// Edges of a resize started at a point, as bits; 0 means the point is not on a resize border.
enum ResizeEdge : std::uint8_t { kEdgeNone = 0, kEdgeLeft = 1, kEdgeTop = 2, kEdgeRight = 4, kEdgeBottom = 8 };

struct WindowRect {
    int left = 0;
    int top = 0;
    int right = 0;   // exclusive
    int bottom = 0;  // exclusive
};

// The resize border, in logical pixels (6 at 96 DPI; the toolkit scales it with the screen).
inline constexpr int kResizeBorder = 6;

// Which edges a point at (x, y) grabs in a window at `r` with a border of `border` pixels. A
// maximised or fullscreen window offers no resize border.
[[nodiscard]] std::uint8_t resizeEdges(WindowRect r, int x, int y, int border, bool maximized, bool fullscreen);

}  // namespace corvantis::app
