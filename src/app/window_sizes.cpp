#include "app/window_sizes.hpp"

#include <algorithm>

namespace corvantis::app {

WindowSizes windowSizes(int dpi, std::optional<AreaSize> workArea) {
    if (dpi <= 0) dpi = 96;
    WindowSizes s;
    s.width = dpi * 780 / 96;
    s.height = dpi * 560 / 96;
    if (workArea) {
        s.width = std::max(1, std::min(s.width, workArea->width - 32));
        s.height = std::max(1, std::min(s.height, workArea->height - 32));
    }
    s.minWidth = std::min(dpi * 540 / 96, s.width);
    s.minHeight = std::min(dpi * 420 / 96, s.height);
    return s;
}

std::uint8_t resizeEdges(WindowRect r, int x, int y, int border, bool maximized, bool fullscreen) {
    if (maximized || fullscreen) return kEdgeNone;
    if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return kEdgeNone;
    std::uint8_t e = kEdgeNone;
    if (x < r.left + border) e |= kEdgeLeft;
    if (x >= r.right - border) e |= kEdgeRight;
    if (y < r.top + border) e |= kEdgeTop;
    if (y >= r.bottom - border) e |= kEdgeBottom;
    // A window narrower than two borders: the nearer edge wins rather than both.
    if ((e & kEdgeLeft) && (e & kEdgeRight)) e &= (x - r.left < r.right - x) ? ~kEdgeRight : ~kEdgeLeft;
    if ((e & kEdgeTop) && (e & kEdgeBottom)) e &= (y - r.top < r.bottom - y) ? ~kEdgeBottom : ~kEdgeTop;
    return e;
}

}  // namespace corvantis::app
