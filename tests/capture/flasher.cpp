// A small X client that makes the whole screen change every frame: a borderless window covering
// the screen is repainted with tiles of random colour at a fixed rate. Worst-case content for the
// encoder and the RTP path (every frame is large).
//
// Usage: capture_flasher [--display :N] [--fps 60] [--tile 32] [--seconds 0 (until killed)]
// Prints "flasher ready WxH" once the window is mapped.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    std::string display;
    int fps = 60;
    int tile = 32;
    double seconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--display") display = argv[i + 1];
        else if (k == "--fps") fps = std::atoi(argv[i + 1]);
        else if (k == "--tile") tile = std::atoi(argv[i + 1]);
        else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
        else {
            std::fprintf(stderr, "flasher: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (fps < 1 || tile < 1) {
        std::fprintf(stderr, "flasher: --fps and --tile must be positive\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (dpy == nullptr) {
        std::fprintf(stderr, "flasher: cannot open display %s\n", display.c_str());
        return 1;
    }
    const int screen = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, screen);
    const int h = DisplayHeight(dpy, screen);

    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(dpy, screen);
    Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XSync(dpy, False);
    std::printf("flasher ready %dx%d\n", w, h);
    std::fflush(stdout);

    // Tiles grouped by colour: one request per colour per frame keeps the X protocol traffic small.
    constexpr int kColours = 64;
    std::vector<std::vector<XRectangle>> byColour(kColours);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pick(0, kColours - 1);
    std::uniform_int_distribution<unsigned long> rgb(0, 0xFFFFFF);

    const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps);
    const auto begin = std::chrono::steady_clock::now();
    auto next = begin;
    for (;;) {
        if (seconds > 0 && std::chrono::steady_clock::now() - begin >= std::chrono::duration<double>(seconds)) break;
        for (auto& v : byColour) v.clear();
        for (int y = 0; y < h; y += tile) {
            for (int x = 0; x < w; x += tile) {
                byColour[static_cast<std::size_t>(pick(rng))].push_back(
                    {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(tile),
                     static_cast<unsigned short>(tile)});
            }
        }
        for (auto& rects : byColour) {
            if (rects.empty()) continue;
            XSetForeground(dpy, gc, rgb(rng));
            XFillRectangles(dpy, win, gc, rects.data(), static_cast<int>(rects.size()));
        }
        XSync(dpy, False);
        next += period;
        auto now = std::chrono::steady_clock::now();
        if (next > now) {
            std::this_thread::sleep_until(next);
        } else {
            next = now;  // behind: do not try to catch up with a burst
        }
    }
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    return 0;
}
