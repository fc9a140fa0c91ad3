// The X11 injector: XTest fake events on one display connection. Keys go by evdev code (X keycode =
// evdev + 8), the pointer by absolute pixels of the X screen, buttons as 1-3 and the wheel as whole
// notches on buttons 4/5 (vertical) and 6/7 (horizontal).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "input/backend.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// Xlib defines Status as a macro for int; ours is the error type.
#undef Status

namespace corvantis::input {
namespace {

class X11Backend;

// Xlib reports protocol errors and a lost connection through process-wide handlers whose defaults
// end the process. Ours handle the displays we own and pass every other display to the handlers
// that were there before, so other Xlib users in the process keep their behaviour.
std::mutex gHandlerMu;
std::map<Display*, X11Backend*> gOwned;
XErrorHandler gPreviousError = nullptr;
XIOErrorHandler gPreviousIOError = nullptr;
std::once_flag gInstalled;

int onXError(Display* dpy, XErrorEvent* ev);
int onXIOError(Display* dpy);

class X11Backend final : public Backend {
public:
    X11Backend(Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {
        // Registered before the first request: a lost connection would otherwise end the process;
        // here it makes the next call fail.
        std::call_once(gInstalled, [] {
            gPreviousError = XSetErrorHandler(onXError);
            gPreviousIOError = XSetIOErrorHandler(onXIOError);
        });
        {
            std::lock_guard lock(gHandlerMu);
            gOwned[dpy_] = this;
        }
        XSetIOErrorExitHandler(dpy_, &X11Backend::onConnectionLost, this);
        screen_ = DefaultScreen(dpy_);
        XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
        // The root window's ConfigureNotify tells us when RandR changes the screen's size, so a
        // move needs no round trip to learn it.
        XSelectInput(dpy_, RootWindow(dpy_, screen_), StructureNotifyMask);
    }

    ~X11Backend() override {
        // Still registered while closing: a server that dies right now must not reach the default
        // handlers. After an I/O error Xlib skips all traffic and only frees the connection.
        XCloseDisplay(dpy_);
        std::lock_guard lock(gHandlerMu);
        // The address may already belong to a connection opened since.
        if (auto it = gOwned.find(dpy_); it != gOwned.end() && it->second == this) gOwned.erase(it);
    }

    [[nodiscard]] bool hasXTest() {
        int event = 0, error = 0, major = 0, minor = 0;
        return XTestQueryExtension(dpy_, &event, &error, &major, &minor) == True;
    }

    X11Backend(const X11Backend&) = delete;
    X11Backend& operator=(const X11Backend&) = delete;

    // A move is sent without waiting for the server: the next one follows within milliseconds,
    // and a round trip per move would hold the caller (the network thread) for as long as the X
    // server is busy with other clients. Requests on one connection are carried out in order, so
    // a later button or key still lands after it. An error the server reports for it is read
    // during a later call and returned by the next move (a button or key after it still reports
    // only its own outcome, so that what is recorded as held stays true).
    Status move(Point at) override {
        if (auto st = usable(); !st) return st;
        auto px = toPixels(at);
        if (!px) return px.error();
        XTestFakeMotionEvent(dpy_, screen_, px->first, px->second, CurrentTime);
        XFlush(dpy_);
        if (auto st = usable(); !st) return st;
        return takeError(moveError_);
    }

    Status button(int button, bool down, std::optional<Point> at) override {
        if (auto st = usable(); !st) return st;
        if (at) {
            auto px = toPixels(*at);
            if (!px) return px.error();
            beginOwn();
            XTestFakeMotionEvent(dpy_, screen_, px->first, px->second, CurrentTime);
        } else {
            beginOwn();
        }
        XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button) + 1, down ? True : False,
                             CurrentTime);
        return finish();
    }

    Status wheel(WheelUnits units) override {
        if (auto st = usable(); !st) return st;
        const int v = vertical_.take(units.vertical);
        const int h = horizontal_.take(units.horizontal);
        if (v == 0 && h == 0) return {};
        // X has no wheel axis in the core protocol: a notch is a click of button 4 (up), 5 (down),
        // 6 (left) or 7 (right).
        beginOwn();
        click(v > 0 ? 4 : 5, std::abs(v));
        click(h > 0 ? 7 : 6, std::abs(h));
        return finish();
    }

    Status key(const Key& key, bool down) override {
        if (auto st = usable(); !st) return st;
        const int keycode = key.evdev + 8;
        if (keycode < minKeycode_ || keycode > maxKeycode_) {
            return Error(fmt::format("X display {} has no keycode for {}", quoteText(name_),
                                     quoteText(key.code)));
        }
        beginOwn();
        XTestFakeKeyEvent(dpy_, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
        return finish();
    }

    void resetWheel() override {
        vertical_.reset();
        horizontal_.reset();
    }

    [[nodiscard]] bool clipboardAvailable() const override { return false; }

    // Errors come in while one of our calls reads from the connection. Those for requests of the
    // call that waits for them are its own; the rest belong to earlier moves.
    void noteError(const XErrorEvent& ev) {
        int& slot = ownFrom_ != 0 && ev.serial >= ownFrom_ ? ownError_ : moveError_;
        if (slot == 0) slot = ev.error_code;
    }

private:
    static void onConnectionLost(Display*, void* self) { static_cast<X11Backend*>(self)->lost_ = true; }

    Status usable() const {
        if (lost_) return Error(fmt::format("X display {} connection lost", quoteText(name_)));
        return {};
    }

    void click(unsigned button, int times) {
        for (int i = 0; i < times; ++i) {
            XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
            XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
        }
    }

    // The screen's current size, and a fraction as the pixel it falls on. The size is read once
    // and then follows the root window's ConfigureNotify (RandR): whatever the server has sent
    // us is read first, without waiting. Errors of earlier moves are taken in the same read.
    Result<std::pair<int, int>> toPixels(Point at) {
        while (!lost_ && XEventsQueued(dpy_, QueuedAfterReading) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == ConfigureNotify && ev.xconfigure.window == RootWindow(dpy_, screen_) &&
                ev.xconfigure.width > 0 && ev.xconfigure.height > 0) {
                width_ = static_cast<unsigned>(ev.xconfigure.width);
                height_ = static_cast<unsigned>(ev.xconfigure.height);
            }
        }
        if (auto st = usable(); !st) return st.error();
        if (width_ == 0 || height_ == 0) {
            Window root = 0;
            int x = 0, y = 0;
            unsigned w = 0, h = 0, border = 0, depth = 0;
            if (XGetGeometry(dpy_, RootWindow(dpy_, screen_), &root, &x, &y, &w, &h, &border, &depth) == 0 ||
                lost_ || w == 0 || h == 0) {
                if (auto st = usable(); !st) return st.error();
                return Error(fmt::format("X display {}: cannot read the screen size", quoteText(name_)));
            }
            width_ = w;
            height_ = h;
        }
        auto pixel = [](double f, unsigned size) {
            const long p = std::lround(f * static_cast<double>(size));
            return static_cast<int>(std::clamp<long>(p, 0, static_cast<long>(size) - 1));
        };
        return std::pair{pixel(at.x, width_), pixel(at.y, height_)};
    }

    // Waits until the server has processed the batch, so that the caller learns whether it took
    // it and events from consecutive calls cannot pass each other.
    Status finish() {
        XSync(dpy_, False);
        ownFrom_ = 0;
        if (auto st = usable(); !st) return st;
        return takeError(ownError_);
    }

    // The requests from here on are the current call's own (see noteError).
    void beginOwn() { ownFrom_ = NextRequest(dpy_); }

    // The first error kept in `slot`, once.
    Status takeError(int& slot) {
        if (slot != 0) {
            char text[256] = {};
            XGetErrorText(dpy_, slot, text, sizeof text);
            slot = 0;
            return Error(fmt::format("X display {} refused the input: {}", quoteText(name_), text));
        }
        return {};
    }

    Display* dpy_;
    std::string name_;
    int screen_ = 0;
    int minKeycode_ = 8, maxKeycode_ = 255;
    bool lost_ = false;
    unsigned long ownFrom_ = 0;  // serial of the first request of the call that waits; 0: none
    int ownError_ = 0;           // first error of those requests
    int moveError_ = 0;          // first error of an earlier move, not yet reported
    unsigned width_ = 0, height_ = 0;  // the screen's size; 0 until first read
    NotchCounter vertical_, horizontal_;
};

int onXError(Display* dpy, XErrorEvent* ev) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(gHandlerMu);
        if (auto it = gOwned.find(dpy); it != gOwned.end()) {
            it->second->noteError(*ev);
            return 0;
        }
        previous = gPreviousError;
    }
    return previous != nullptr ? previous(dpy, ev) : 0;
}

int onXIOError(Display* dpy) {
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(gHandlerMu);
        // Ours: the per-display exit handler marks the connection lost and returns.
        if (gOwned.contains(dpy)) return 0;
        previous = gPreviousIOError;
    }
    return previous != nullptr ? previous(dpy) : 0;
}

}  // namespace

Result<std::unique_ptr<Backend>> openNative(std::string_view display) {
    std::string name(display);
    if (name.empty()) {
        name = platform::displayName();
        if (name.empty()) return Error("open X display: DISPLAY is not set");
    }
    Display* dpy = XOpenDisplay(name.c_str());
    if (dpy == nullptr) return Error(fmt::format("open X display {}: cannot connect", quoteText(name)));
    auto backend = std::make_unique<X11Backend>(dpy, name);
    if (!backend->hasXTest()) {
        return Error(fmt::format("open X display {}: the XTEST extension is missing", quoteText(name)));
    }
    return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace corvantis::input
