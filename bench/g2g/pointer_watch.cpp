// The X server's side of the input figure of the glass-to-glass benchmark (bench/g2g/run.mjs): an X
// client on the host's screen that stamps every pointer motion the server reports.
//
// It selects PointerMotionMask on the root window. No other client on the benchmark's screen
// selects motion on the windows in between, so every motion of the core pointer (XTest's fake
// motion included) propagates to the root and reaches us, with its position in root coordinates.
// Each event is stamped with CLOCK_REALTIME as soon as it has been read from the connection.
//
// Usage: g2g_pointer_watch --display :N
// Output (stdout, one line each):
//   ready <W>x<H>
//   motion <x> <y> <realtime ns when read>
// It runs until it is ended (SIGTERM) or the X server goes away.
#include <X11/Xlib.h>

#include <poll.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::int64_t realtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    std::string display;
    for (int i = 1; i < argc; ++i) {
        const std::string_view k = argv[i];
        if (k == "--display" && i + 1 < argc) {
            display = argv[++i];
        } else {
            std::fprintf(stderr, "usage: g2g_pointer_watch --display :N\n");
            return 2;
        }
    }
    Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (dpy == nullptr) {
        std::fprintf(stderr, "g2g_pointer_watch: cannot open display \"%s\"\n", display.c_str());
        return 1;
    }
    const int screen = DefaultScreen(dpy);
    XSelectInput(dpy, RootWindow(dpy, screen), PointerMotionMask);
    XSync(dpy, False);
    std::printf("ready %dx%d\n", DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
    std::fflush(stdout);

    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    for (;;) {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            const std::int64_t at = realtimeNs();
            if (ev.type == MotionNotify) {
                std::printf("motion %d %d %lld\n", ev.xmotion.x_root, ev.xmotion.y_root, static_cast<long long>(at));
            }
        }
        std::fflush(stdout);
        if (poll(&fd, 1, -1) < 0) continue;
        if ((fd.revents & (POLLERR | POLLHUP)) != 0) break;
    }
    XCloseDisplay(dpy);
    return 0;
}
