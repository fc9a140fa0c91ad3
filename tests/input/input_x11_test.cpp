// The X11 injector against a real X server: a private Xvfb and a small Xlib client window that
// records what arrives.
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input/controller.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status

using namespace corvantis;
using namespace std::chrono_literals;

namespace {

input::Event key(std::string code, bool down) {
    return input::Event{.type = "key", .code = std::move(code), .down = down};
}
input::Event button(std::int64_t b, bool down, double x, double y) {
    return input::Event{.type = "button", .x = x, .y = y, .button = b, .down = down};
}
input::Event move(double x, double y) { return input::Event{.type = "move", .x = x, .y = y}; }
input::Event wheel(double dx, double dy) { return input::Event{.type = "wheel", .deltaX = dx, .deltaY = dy}; }

class X11Input : public ::testing::Test {
protected:
    static constexpr int kWidth = 1280, kHeight = 720;

    void SetUp() override {
        auto x = test::XvfbServer::Start({.screen = "1280x720x24"});
        ASSERT_TRUE(x) << x.error().text();
        xvfb = std::move(*x);

        auto c = input::New(xvfb->display());
        ASSERT_TRUE(c) << c.error().text();
        ctl = std::move(*c);

        client = XOpenDisplay(xvfb->display().c_str());
        ASSERT_NE(client, nullptr);
        root = DefaultRootWindow(client);
        win = XCreateSimpleWindow(client, root, 0, 0, kWidth, kHeight, 0, 0, 0);
        XSelectInput(client, win,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                         PointerMotionMask | StructureNotifyMask);
        XMapWindow(client, win);
        ASSERT_TRUE(waitFor(MapNotify)) << "the test window was never mapped";
        XSetInputFocus(client, win, RevertToParent, CurrentTime);
        XSync(client, False);
        drain();
    }

    void TearDown() override {
        ctl.reset();
        if (client != nullptr) XCloseDisplay(client);
    }

    // Waits (bounded) for one event of `type` on the test window, skipping others.
    bool waitFor(int type) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(client) > 0) {
                XEvent ev;
                XNextEvent(client, &ev);
                if (ev.type == type) return true;
            }
            pollfd p{ConnectionNumber(client), POLLIN, 0};
            ::poll(&p, 1, 100);
        }
        return false;
    }

    // Every event that reached the window so far. The injector syncs with the server after each
    // action but a move, so after our own round trip all of its events are in our queue (a move's
    // only once a later action returned).
    std::vector<XEvent> drain() {
        XSync(client, False);
        std::vector<XEvent> out;
        while (XPending(client) > 0) {
            XEvent ev;
            XNextEvent(client, &ev);
            out.push_back(ev);
        }
        return out;
    }

    std::pair<int, int> pointer() {
        Window r = 0, child = 0;
        int rx = -1, ry = -1, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(client, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    // Moves go out without a round trip: the server may answer our query before it has read the
    // injector's last move, so the pointer is given a bounded time to get there.
    std::pair<int, int> pointerReaching(std::pair<int, int> want) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto at = pointer();
        while (at != want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            at = pointer();
        }
        return at;
    }

    unsigned buttonMask() {
        Window r = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(client, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
        return mask & (Button1Mask | Button2Mask | Button3Mask);
    }

    bool keyIsDown(int evdev) {
        char keys[32] = {};
        XQueryKeymap(client, keys);
        const int kc = evdev + 8;
        return (keys[kc / 8] & (1 << (kc % 8))) != 0;
    }

    std::unique_ptr<test::XvfbServer> xvfb;
    std::unique_ptr<input::Controller> ctl;
    Display* client = nullptr;
    Window root = 0, win = 0;
};

}  // namespace

TEST_F(X11Input, MovePutsThePointerOnThePixelOfTheFraction) {
    const std::pair<input::Point, std::pair<int, int>> cases[] = {
        {{0.5, 0.5}, {640, 360}},
        {{0, 0}, {0, 0}},
        {{1, 1}, {kWidth - 1, kHeight - 1}},
        {{0.25, 0.75}, {320, 540}},
        {{3.0 / kWidth, 7.0 / kHeight}, {3, 7}},
    };
    for (const auto& [at, want] : cases) {
        ASSERT_TRUE(ctl->Apply(move(at.x, at.y)));
        EXPECT_EQ(pointerReaching(want), want) << at.x << "," << at.y;
    }
}

TEST_F(X11Input, MovesArriveInOrderAndAKeyAfterThemWaitsForAll) {
    std::vector<std::pair<int, int>> sent;
    for (int i = 0; i < 40; ++i) {
        const int x = 10 + (i * 157) % (kWidth - 20), y = 10 + (i * 89) % (kHeight - 20);
        ASSERT_TRUE(ctl->Apply(move(static_cast<double>(x) / kWidth, static_cast<double>(y) / kHeight)));
        sent.emplace_back(x, y);
    }
    // A key waits for the server, and the server takes one connection's requests in order: every
    // move before it has been carried out when it returns.
    ASSERT_TRUE(ctl->Apply(key("ShiftLeft", true)));
    EXPECT_EQ(pointer(), sent.back());
    ASSERT_TRUE(ctl->Apply(key("ShiftLeft", false)));
    std::vector<std::pair<int, int>> seen;
    for (const XEvent& ev : drain()) {
        if (ev.type == MotionNotify) seen.emplace_back(ev.xmotion.x_root, ev.xmotion.y_root);
    }
    EXPECT_EQ(seen, sent);
}

TEST_F(X11Input, MovesFollowAScreenSizeChange) {
    ASSERT_TRUE(ctl->Apply(move(0.5, 0.5)));
    ASSERT_EQ(pointerReaching({640, 360}), (std::pair{640, 360}));
    // RandR shrinks the screen (its one CRTC switched off first: a screen cannot be smaller than
    // what it shows).
    XRRScreenResources* res = XRRGetScreenResources(client, root);
    ASSERT_NE(res, nullptr);
    for (int i = 0; i < res->ncrtc; ++i) {
        ASSERT_EQ(XRRSetCrtcConfig(client, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0),
                  RRSetConfigSuccess);
    }
    XRRFreeScreenResources(res);
    XRRSetScreenSize(client, root, 640, 480, 170, 127);
    XSync(client, False);
    const std::pair<input::Point, std::pair<int, int>> cases[] = {
        {{0.5, 0.5}, {320, 240}},
        {{1, 1}, {639, 479}},
        {{0.25, 0.75}, {160, 360}},
    };
    for (const auto& [at, want] : cases) {
        ASSERT_TRUE(ctl->Apply(move(at.x, at.y)));
        EXPECT_EQ(pointerReaching(want), want) << at.x << "," << at.y;
    }
}

TEST_F(X11Input, ButtonsArriveAtTheWindowWhereThePageClicked) {
    for (int b = 0; b <= 2; ++b) {
        ASSERT_TRUE(ctl->Apply(button(b, true, 0.25, 0.5)));
        ASSERT_TRUE(ctl->Apply(button(b, false, 0.25, 0.5)));
        std::vector<std::tuple<int, unsigned, int, int>> got;
        for (const XEvent& ev : drain()) {
            if (ev.type == ButtonPress || ev.type == ButtonRelease) {
                got.emplace_back(ev.type, ev.xbutton.button, ev.xbutton.x, ev.xbutton.y);
            }
        }
        const unsigned xb = static_cast<unsigned>(b) + 1;
        EXPECT_EQ(got, (std::vector<std::tuple<int, unsigned, int, int>>{
                           {ButtonPress, xb, 320, 360}, {ButtonRelease, xb, 320, 360}}))
            << "button " << b;
    }

    // A move while the left button is held is a drag.
    ASSERT_TRUE(ctl->Apply(button(0, true, 0.1, 0.1)));
    ASSERT_TRUE(ctl->Apply(move(0.2, 0.2)));
    bool dragged = false;
    for (const XEvent& ev : drain()) {
        if (ev.type == MotionNotify && ev.xmotion.x == 256 && ev.xmotion.y == 144) {
            dragged = (ev.xmotion.state & Button1Mask) != 0;
        }
    }
    EXPECT_TRUE(dragged);
    ASSERT_TRUE(ctl->Apply(button(0, false, 0.2, 0.2)));
    EXPECT_EQ(buttonMask(), 0u);
}

TEST_F(X11Input, TypedKeysArriveWithTheirKeysyms) {
    const std::pair<const char*, KeySym> cases[] = {
        {"KeyA", XK_a},           {"KeyZ", XK_z},          {"Digit1", XK_1},
        {"Digit0", XK_0},         {"Enter", XK_Return},    {"Escape", XK_Escape},
        {"Space", XK_space},      {"Tab", XK_Tab},         {"Backspace", XK_BackSpace},
        {"Minus", XK_minus},      {"Backquote", XK_grave}, {"Slash", XK_slash},
        {"F1", XK_F1},            {"F12", XK_F12},         {"ArrowLeft", XK_Left},
        {"ArrowDown", XK_Down},   {"Home", XK_Home},       {"Delete", XK_Delete},
        {"NumpadEnter", XK_KP_Enter}, {"NumpadDivide", XK_KP_Divide},
        {"ControlRight", XK_Control_R}, {"AltLeft", XK_Alt_L}, {"ShiftRight", XK_Shift_R},
        {"MetaLeft", XK_Super_L}, {"ContextMenu", XK_Menu}, {"PrintScreen", XK_Print},
        {"Pause", XK_Pause},      {"NumLock", XK_Num_Lock},
    };
    for (const auto& [code, sym] : cases) {
        ASSERT_TRUE(ctl->Apply(key(code, true))) << code;
        ASSERT_TRUE(ctl->Apply(key(code, false))) << code;
        std::vector<std::pair<int, KeySym>> got;
        for (XEvent& ev : drain()) {
            if (ev.type == KeyPress || ev.type == KeyRelease) {
                got.emplace_back(ev.type, XLookupKeysym(&ev.xkey, 0));
            }
        }
        EXPECT_EQ(got, (std::vector<std::pair<int, KeySym>>{{KeyPress, sym}, {KeyRelease, sym}}))
            << code;
    }
    // NumLock toggled on and off above; typing leaves no modifier locked.
    ASSERT_TRUE(ctl->Apply(key("NumLock", true)));
    ASSERT_TRUE(ctl->Apply(key("NumLock", false)));

    // Shift held by the viewer applies to the next key, as on a real keyboard.
    drain();
    for (const auto& ev : {key("ShiftLeft", true), key("KeyA", true), key("KeyA", false),
                           key("ShiftLeft", false), key("KeyB", true), key("KeyB", false)}) {
        ASSERT_TRUE(ctl->Apply(ev)) << ev.code;
    }
    std::string typed;
    for (XEvent& ev : drain()) {
        if (ev.type != KeyPress) continue;
        char buf[8] = {};
        KeySym sym = 0;
        const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        typed.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(typed, "Ab");
}

TEST_F(X11Input, WheelNotchesAreButtonsFourToSeven) {
    auto clicks = [this] {
        std::vector<unsigned> out;
        for (const XEvent& ev : drain()) {
            if (ev.type == ButtonPress) out.push_back(ev.xbutton.button);
        }
        return out;
    };
    ASSERT_TRUE(ctl->Apply(move(0.5, 0.5)));
    ASSERT_TRUE(ctl->Apply(wheel(0, 100)));
    EXPECT_EQ(clicks(), (std::vector<unsigned>{5}));
    ASSERT_TRUE(ctl->Apply(wheel(0, -100)));
    EXPECT_EQ(clicks(), (std::vector<unsigned>{4}));
    ASSERT_TRUE(ctl->Apply(wheel(100, 0)));
    EXPECT_EQ(clicks(), (std::vector<unsigned>{7}));
    ASSERT_TRUE(ctl->Apply(wheel(-100, 0)));
    EXPECT_EQ(clicks(), (std::vector<unsigned>{6}));
    ASSERT_TRUE(ctl->Apply(wheel(0, 300)));
    EXPECT_EQ(clicks(), (std::vector<unsigned>{5, 5, 5}));

    // Half a notch is carried until the next half arrives.
    ASSERT_TRUE(ctl->Apply(wheel(0, 50)));
    EXPECT_TRUE(clicks().empty());
    ASSERT_TRUE(ctl->Apply(wheel(0, 50)));
    EXPECT_EQ(clicks(), (std::vector<unsigned>{5}));

    // Releasing everything drops a carried half notch.
    ASSERT_TRUE(ctl->Apply(wheel(0, -50)));
    ctl->ReleaseAll();
    ASSERT_TRUE(ctl->Apply(wheel(0, -50)));
    EXPECT_TRUE(clicks().empty());
}

TEST_F(X11Input, ReleaseAllLiftsHeldKeysAndButtons) {
    constexpr int kShiftLeft = 42, kKeyA = 30;
    ASSERT_TRUE(ctl->Apply(key("ShiftLeft", true)));
    ASSERT_TRUE(ctl->Apply(key("KeyA", true)));
    ASSERT_TRUE(ctl->Apply(button(0, true, 0.5, 0.5)));
    ASSERT_TRUE(ctl->Apply(button(2, true, 0.5, 0.5)));
    EXPECT_TRUE(keyIsDown(kShiftLeft));
    EXPECT_TRUE(keyIsDown(kKeyA));
    EXPECT_EQ(buttonMask(), unsigned{Button1Mask | Button3Mask});

    // Bad input in between changes nothing that is held.
    EXPECT_FALSE(ctl->Apply(move(2, 0)));
    EXPECT_FALSE(ctl->Apply(key("LaunchMail", true)));
    EXPECT_TRUE(keyIsDown(kShiftLeft));

    ctl->ReleaseAll();
    EXPECT_FALSE(keyIsDown(kShiftLeft));
    EXPECT_FALSE(keyIsDown(kKeyA));
    EXPECT_EQ(buttonMask(), 0u);
    EXPECT_TRUE(ctl->heldKeys().empty());

    // The viewer's "release" does the same.
    ASSERT_TRUE(ctl->Apply(key("ControlLeft", true)));
    EXPECT_TRUE(keyIsDown(29));
    ASSERT_TRUE(ctl->Apply(input::Event{.type = "release"}));
    EXPECT_FALSE(keyIsDown(29));
}

TEST_F(X11Input, ALostServerIsAnErrorNotTheEndOfTheProcess) {
    ASSERT_TRUE(ctl->Apply(move(0.5, 0.5)));
    ASSERT_TRUE(ctl->Apply(key("ShiftLeft", true)));
    XCloseDisplay(client);
    client = nullptr;
    xvfb->process().stop();

    auto st = ctl->Apply(move(0.1, 0.1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "X display \"" + xvfb->display() + "\" connection lost");
    st = ctl->Apply(key("KeyA", true));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("connection lost"), std::string::npos);
    // The key that could not be released stays recorded as held.
    ctl->ReleaseAll();
    EXPECT_EQ(ctl->heldKeys(), (std::vector<std::string>{"ShiftLeft"}));
}

TEST(X11Open, FailsClearlyWithoutAReachableDisplay) {
    auto c = input::New(":4093");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "open X display \":4093\": cannot connect");

    const char* saved = std::getenv("DISPLAY");
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("DISPLAY");
    auto d = input::New();
    if (restore) ::setenv("DISPLAY", restore->c_str(), 1);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "open X display: DISPLAY is not set");
}

TEST(X11Open, FailsClearlyWhenTheServerHasNoXTest) {
    auto x = test::XvfbServer::Start({.screen = "640x480x24", .extraArgs = {"-extension", "XTEST"}});
    ASSERT_TRUE(x) << x.error().text();
    auto c = input::New((*x)->display());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "open X display \"" + (*x)->display() + "\": the XTEST extension is missing");
}
