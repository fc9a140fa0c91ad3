// Screen changes at known times for the glass-to-glass benchmark (bench/g2g/run.mjs).
//
// A borderless window covers the X screen; every change repaints it and, once the X server has
// done so (XSync), prints the CLOCK_REALTIME time of the change. Two kinds of change:
//   solid    the whole screen turns the next colour of the palette;
//   picture  the whole screen shows a new busy picture (random tiles and bars, shifted by a random
//            amount, so no two changes look alike) with a marker patch of the next palette colour
//            in the top-left corner.
// In both kinds the top-left patch carries the colour, so one sampler in the viewer serves both.
// Change k uses palette colour k mod palette size; consecutive changes never share a colour.
//
// Usage: g2g_flasher --display :N --mode solid|picture [--count 60] [--interval-ms 400]
//                    [--jitter-ms 60] [--lead-ms 1000] [--seed 1]
// Output (stdout, one line each):
//   ready <W>x<H> marker=<size> palette=<RRGGBB,...>
//   change <k> <colour index> <realtime ns after XSync> <µs from before the drawing to after XSync>
//   done <count>            (an interval after the last change, which stays on screen until then)
// The random jitter on top of the interval keeps the changes from locking onto the capture's
// frame clock, so every phase of the capture interval is sampled.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Saturated colours far apart in RGB and in YUV: after 4:2:0 subsampling and quantisation the
// nearest palette entry is still unambiguous. Black is left out: it is the screen before the first
// change.
constexpr std::array<unsigned long, 6> kPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF};
constexpr int kPictures = 6;

struct Options {
    std::string display;
    std::string mode = "solid";
    int count = 60;
    int intervalMs = 400;
    int jitterMs = 60;
    int leadMs = 1000;
    unsigned seed = 1;
};

bool parseInt(const char* s, int lo, int hi, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "g2g_flasher: %s\nusage: g2g_flasher --display :N --mode solid|picture [--count N] "
                 "[--interval-ms N] [--jitter-ms N] [--lead-ms N] [--seed N]\n",
                 why);
    return 2;
}

std::int64_t nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleepUntil(std::int64_t monotonicNs) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(monotonicNs / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(monotonicNs % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// A busy picture: a grid of random tiles of mixed sizes, then random bars across it. Costly for the
// encoder the way a page of text and images is, and unlike any other picture of the set.
void paintPicture(Display* dpy, Pixmap pm, GC gc, int w, int h, std::mt19937& rng) {
    std::uniform_int_distribution<unsigned long> rgb(0, 0xFFFFFF);
    std::uniform_int_distribution<int> tilePick(0, 2);
    constexpr std::array<int, 3> kTiles = {8, 16, 32};
    constexpr int kColours = 48;
    std::vector<std::vector<XRectangle>> byColour(kColours);
    std::uniform_int_distribution<int> colourPick(0, kColours - 1);
    for (int band = 0; band < h; band += 64) {
        const int tile = kTiles[static_cast<std::size_t>(tilePick(rng))];
        for (int y = band; y < std::min(h, band + 64); y += tile) {
            for (int x = 0; x < w; x += tile) {
                byColour[static_cast<std::size_t>(colourPick(rng))].push_back(
                    {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(tile),
                     static_cast<unsigned short>(tile)});
            }
        }
    }
    for (auto& rects : byColour) {
        XSetForeground(dpy, gc, rgb(rng));
        XFillRectangles(dpy, pm, gc, rects.data(), static_cast<int>(rects.size()));
    }
    std::uniform_int_distribution<int> px(0, w - 1), py(0, h - 1), len(20, std::max(21, w / 3)), thick(1, 6);
    for (int i = 0; i < 300; ++i) {
        XSetForeground(dpy, gc, rgb(rng));
        if (i % 2 == 0) {
            XFillRectangle(dpy, pm, gc, px(rng), py(rng), static_cast<unsigned>(len(rng)),
                           static_cast<unsigned>(thick(rng)));
        } else {
            XFillRectangle(dpy, pm, gc, px(rng), py(rng), static_cast<unsigned>(thick(rng)),
                           static_cast<unsigned>(len(rng) / 2));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view k = argv[i];
        if (i + 1 >= argc) return usage("every option takes a value");
        const char* v = argv[++i];
        int seed = 0;
        if (k == "--display") {
            o.display = v;
        } else if (k == "--mode") {
            o.mode = v;
            if (o.mode != "solid" && o.mode != "picture") return usage("--mode is solid or picture");
        } else if (k == "--count") {
            if (!parseInt(v, 1, 100000, o.count)) return usage("--count must be 1..100000");
        } else if (k == "--interval-ms") {
            if (!parseInt(v, 50, 60000, o.intervalMs)) return usage("--interval-ms must be 50..60000");
        } else if (k == "--jitter-ms") {
            if (!parseInt(v, 0, 60000, o.jitterMs)) return usage("--jitter-ms must be 0..60000");
        } else if (k == "--lead-ms") {
            if (!parseInt(v, 0, 600000, o.leadMs)) return usage("--lead-ms must be 0..600000");
        } else if (k == "--seed") {
            if (!parseInt(v, 0, 1 << 30, seed)) return usage("--seed must be 0..2^30");
            o.seed = static_cast<unsigned>(seed);
        } else {
            return usage(("unknown option " + std::string(k)).c_str());
        }
    }

    Display* dpy = XOpenDisplay(o.display.empty() ? nullptr : o.display.c_str());
    if (dpy == nullptr) {
        std::fprintf(stderr, "g2g_flasher: cannot open display \"%s\"\n", o.display.c_str());
        return 1;
    }
    const int screen = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, screen);
    const int h = DisplayHeight(dpy, screen);
    if (DefaultDepth(dpy, screen) < 24) {
        std::fprintf(stderr, "g2g_flasher: the screen needs 24-bit colour (has %d)\n", DefaultDepth(dpy, screen));
        XCloseDisplay(dpy);
        return 1;
    }
    // A tenth of the height, in whole 16-pixel macroblocks: the sampler reads its inner half, which
    // stays clear of the blocks the encoder shares with the picture around it.
    const int marker = std::max(32, (h / 10 + 15) / 16 * 16);

    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(dpy, screen);
    const Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy, win);
    const GC gc = XCreateGC(dpy, win, 0, nullptr);
    XSetForeground(dpy, gc, BlackPixel(dpy, screen));
    XFillRectangle(dpy, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));

    std::mt19937 rng(o.seed);
    // Pictures live in the server, so a change is two copies and a fill: one short burst of
    // requests, not megabytes of image upload between the capture's reads.
    std::vector<Pixmap> pictures;
    if (o.mode == "picture") {
        for (int i = 0; i < kPictures; ++i) {
            const Pixmap pm = XCreatePixmap(dpy, win, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                            static_cast<unsigned>(DefaultDepth(dpy, screen)));
            paintPicture(dpy, pm, gc, w, h, rng);
            pictures.push_back(pm);
        }
    }
    XSync(dpy, False);

    std::string palette;
    for (std::size_t i = 0; i < kPalette.size(); ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%06lX", kPalette[i]);
        palette += (i ? "," : "") + std::string(buf);
    }
    std::printf("ready %dx%d marker=%d palette=%s\n", w, h, marker, palette.c_str());
    std::fflush(stdout);

    std::uniform_int_distribution<int> jitter(0, std::max(0, o.jitterMs));
    std::uniform_int_distribution<int> shift(0, w - 1);
    std::int64_t next = nowNs(CLOCK_MONOTONIC) + static_cast<std::int64_t>(o.leadMs) * 1'000'000;
    for (int k = 0; k < o.count; ++k) {
        next += static_cast<std::int64_t>(jitter(rng)) * 1'000'000;
        sleepUntil(next);
        const std::size_t colour = static_cast<std::size_t>(k) % kPalette.size();
        // The change happens somewhere between this reading and the one after XSync; on a busy
        // machine the flasher can be descheduled in between, and the gap says by how much.
        const std::int64_t before = nowNs(CLOCK_REALTIME);
        if (o.mode == "solid") {
            XSetForeground(dpy, gc, kPalette[colour]);
            XFillRectangle(dpy, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        } else {
            // The picture, rotated sideways by a random amount (two copies), then the marker.
            const Pixmap pm = pictures[static_cast<std::size_t>(k) % pictures.size()];
            const int dx = shift(rng);
            XCopyArea(dpy, pm, win, gc, 0, 0, static_cast<unsigned>(w - dx), static_cast<unsigned>(h), dx, 0);
            if (dx > 0) XCopyArea(dpy, pm, win, gc, w - dx, 0, static_cast<unsigned>(dx), static_cast<unsigned>(h), 0, 0);
            XSetForeground(dpy, gc, kPalette[colour]);
            XFillRectangle(dpy, win, gc, 0, 0, static_cast<unsigned>(marker), static_cast<unsigned>(marker));
        }
        // After XSync the server has painted the framebuffer that the capture reads.
        XSync(dpy, False);
        const std::int64_t at = nowNs(CLOCK_REALTIME);
        std::printf("change %d %zu %lld %lld\n", k, colour, static_cast<long long>(at),
                    static_cast<long long>((at - before) / 1000));
        std::fflush(stdout);
        next += static_cast<std::int64_t>(o.intervalMs) * 1'000'000;
        const std::int64_t now = nowNs(CLOCK_MONOTONIC);
        if (next < now) next = now;  // late (a loaded machine): keep the spacing, do not burst
    }
    // The last change stays on screen for a full interval, like every other one: closing the
    // window at once would blank it before the capture's next read.
    sleepUntil(nowNs(CLOCK_MONOTONIC) + static_cast<std::int64_t>(o.intervalMs) * 1'000'000);
    std::printf("done %d\n", o.count);
    std::fflush(stdout);

    for (const Pixmap pm : pictures) XFreePixmap(dpy, pm);
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    return 0;
}
