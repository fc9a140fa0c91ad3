// X11 backend of the display facts: XRandR monitors, the MIT screen saver, DRM adapters in sysfs.
#include "capture/display.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "capture/capture.hpp"

// Xlib defines macros such as Status and None: its headers come after every project header.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

namespace corvantis::capture {

namespace {

namespace fs = std::filesystem;

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d != nullptr) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Result<DisplayPtr> openDisplay(const std::string& name) {
    DisplayPtr d(XOpenDisplay(name.c_str()));
    if (!d) return Error(fmt::format("cannot open X display {}", quoteText(name)));
    return d;
}

// XRandR 1.5 monitors (the logical monitors a desktop shows), or nothing when the server lacks them.
std::optional<std::vector<MonitorArea>> randrMonitors(Display* dpy) {
    int evBase = 0, errBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(dpy, &evBase, &errBase) || !XRRQueryVersion(dpy, &major, &minor)) return std::nullopt;
    if (major < 1 || (major == 1 && minor < 5)) return std::nullopt;
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    std::vector<MonitorArea> out;
    for (int i = 0; i < n && info != nullptr; ++i) {
        MonitorArea m{info[i].x, info[i].y, info[i].width, info[i].height, info[i].primary != 0};
        out.push_back(m);
    }
    if (info != nullptr) XRRFreeMonitors(info);
    std::stable_partition(out.begin(), out.end(), [](const MonitorArea& m) { return m.primary; });
    return out;
}

std::optional<bool> screenSaverOn(Display* dpy) {
    int evBase = 0, errBase = 0;
    if (!XScreenSaverQueryExtension(dpy, &evBase, &errBase)) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return std::nullopt;
    std::optional<bool> on;
    if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info) != 0) on = info->state == ScreenSaverOn;
    XFree(info);
    return on;
}

std::string readTrimmed(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string hexID(const std::string& s) {
    // sysfs writes "0x10de".
    std::string v = s;
    if (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0) v = v.substr(2);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v;
}

std::string vendorName(const std::string& id) {
    if (id == "10de") return "NVIDIA";
    if (id == "1002" || id == "1022") return "AMD";
    if (id == "8086") return "Intel";
    return "vendor";
}

}  // namespace

Os currentOS() { return Os::Linux; }

Result<std::string> xDisplayName() {
    std::string d = platform::displayName();
    if (d.empty()) return Error("no X display: DISPLAY is not set");
    return d;
}

Result<ScreenLayout> queryScreen(const std::string& display) {
    auto dpy = openDisplay(display);
    if (!dpy) return dpy.error();
    Display* x = dpy->get();
    ScreenLayout layout;
    layout.width = DisplayWidth(x, DefaultScreen(x));
    layout.height = DisplayHeight(x, DefaultScreen(x));
    if (auto mons = randrMonitors(x)) {
        layout.monitors = std::move(*mons);
    } else {
        // Without XRandR 1.5 the whole screen is the one monitor.
        layout.monitors.push_back({0, 0, layout.width, layout.height, true});
    }
    return layout;
}

std::vector<std::string> displayAdapters(const std::string& drmRoot) {
    std::vector<std::pair<int, std::string>> cards;
    std::error_code ec;
    for (fs::directory_iterator it(drmRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= 4 || name.rfind("card", 0) != 0) continue;
        if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const fs::path dev = it->path() / "device";
        const std::string vendor = hexID(readTrimmed(dev / "vendor"));
        if (vendor.empty()) continue;
        const std::string device = hexID(readTrimmed(dev / "device"));
        std::error_code lec;
        std::string driver = fs::read_symlink(dev / "driver", lec).filename().string();
        if (lec) driver.clear();
        std::string desc = fmt::format("{} {}:{}", vendorName(vendor), vendor, device.empty() ? "?" : device);
        desc += driver.empty() ? fmt::format(" ({})", name) : fmt::format(" ({}, {})", driver, name);
        cards.emplace_back(std::stoi(name.substr(4)), desc);
    }
    std::sort(cards.begin(), cards.end());
    std::vector<std::string> out;
    for (auto& [n, desc] : cards) {
        (void)n;
        if (std::find(out.begin(), out.end(), desc) == out.end()) out.push_back(desc);
    }
    return out;
}

GpuNodes gpuNodes(const std::string& devRoot) {
    namespace fs = std::filesystem;
    std::error_code ec;
    GpuNodes n;
    n.nvidia = fs::exists(fs::path(devRoot) / "nvidiactl", ec);
    fs::directory_iterator it(fs::path(devRoot) / "dri", ec);
    n.dri = !ec && it != fs::directory_iterator();
    return n;
}

std::string vendorOfAdapters(const std::vector<std::string>& adapters) {
    for (const auto& a : adapters) {
        if (auto v = classifyGPUVendor(a); !v.empty()) return v;
    }
    return "software";
}

std::string machineGpuClass(const Ctx& ctx, const std::string& ffmpeg) {
    // A known card whose encoder fails (no driver, no VA-API profile for H.264) encodes in software.
    return encoderGpuClass(ctx, ffmpeg.empty() ? "ffmpeg" : ffmpeg, vendorOfAdapters(displayAdapters()), gpuNodes());
}

DisplayInfo PrimaryDisplayInfo(const std::string& ffmpeg) {
    DisplayInfo info;
    if (auto name = xDisplayName()) {
        if (auto layout = queryScreen(*name); layout && !layout->monitors.empty()) {
            const auto& m = layout->monitors.front();
            if (m.width >= 2 && m.height >= 2) {
                info.width = m.width & ~1;
                info.height = m.height & ~1;
            }
        }
    }
    // Normally answered from the cache that sharing's start filled (desktop_env.cpp).
    info.vendor = machineGpuClass(Context::withTimeout(Context::background(), std::chrono::seconds(20)), ffmpeg);
    return info;
}

DesktopDiag DesktopDiagnostics() {
    DesktopDiag d;
    d.Adapters = displayAdapters();
    auto name = xDisplayName();
    if (!name) {
        d.DesktopErr = name.error().text();
        return d;
    }
    auto dpy = openDisplay(*name);
    if (!dpy) {
        d.DesktopErr = dpy.error().text();
        return d;
    }
    Display* x = dpy->get();
    d.DesktopName = *name;
    std::vector<MonitorArea> mons;
    if (auto r = randrMonitors(x)) {
        mons = std::move(*r);
    } else {
        mons.push_back({0, 0, DisplayWidth(x, DefaultScreen(x)), DisplayHeight(x, DefaultScreen(x)), true});
    }
    d.Monitors = static_cast<int>(mons.size());
    if (!mons.empty() && mons.front().width >= 2 && mons.front().height >= 2) {
        d.Width = mons.front().width & ~1;
        d.Height = mons.front().height & ~1;
    }
    if (auto on = screenSaverOn(x); on && *on) {
        d.Locked = true;
        d.ScreenSaver = true;
    }
    return d;
}

void WakeDisplay() {
    auto name = xDisplayName();
    if (!name) return;
    auto dpy = openDisplay(*name);
    if (!dpy) return;
    // Counts as user input: the saver ends and a DPMS-blanked monitor comes back on.
    XForceScreenSaver(dpy->get(), ScreenSaverReset);
    XFlush(dpy->get());
}

std::function<void()> keepDisplayAwake() {
    auto name = xDisplayName();
    if (!name) return [] {};
    auto dpy = openDisplay(*name);
    if (!dpy) return [] {};
    int evBase = 0, errBase = 0, major = 0, minor = 0;
    if (!XScreenSaverQueryExtension(dpy->get(), &evBase, &errBase) ||
        !XScreenSaverQueryVersion(dpy->get(), &major, &minor) || major < 1 || (major == 1 && minor < 1)) {
        return [] {};
    }
    // The suspension lasts as long as this connection, so the connection is held until the undo.
    XScreenSaverSuspend(dpy->get(), True);
    XFlush(dpy->get());
    std::shared_ptr<Display> held(dpy->release(), DisplayCloser{});
    return [held] {
        XScreenSaverSuspend(held.get(), False);
        XFlush(held.get());
    };
}

std::function<void()> beginLowLatencyTimer() {
    return [] {};
}

}  // namespace corvantis::capture
