// Whether the X display can be reached, asked before the toolkit starts (which would end the
// process instead of answering). Kept apart: Xlib's macros (Status, None, Bool) clash with ours.
#include <X11/Xlib.h>

#include <cstdlib>
#include <string_view>

namespace corvantis::app {

bool displayReachable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string_view p = platform != nullptr ? platform : "";
    if (!p.empty() && p.substr(0, 3) != "xcb") return true;  // offscreen, wayland: not ours to judge
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (p.empty() && wayland != nullptr && *wayland != '\0') return true;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XCloseDisplay(d);
    return true;
}

}  // namespace corvantis::app
