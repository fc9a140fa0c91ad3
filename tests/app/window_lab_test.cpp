// The real window as a viewer: program A shares its own Xvfb from lab host 1 (headless), program B
// runs with its window on another Xvfb in lab host 2. The test works B's window from the outside
// like a user (xdotool: the pairing form, a click on the picture, typing) and checks on A's display
// with an X client that reports what it receives. This is the window's own web engine (Qt
// WebEngine, an older Chromium than the headless browser tests use) doing WebRTC with our host.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/window_x11_support.hpp"
#include "lab/lab.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"

namespace corvantis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "雾梭 Tavimor";
constexpr std::uint32_t kProbeFill = 0x3070c0;

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
        if (d < -tolerance || d > tolerance) return false;
    }
    return true;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (f()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
}

RunResult xdotool(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run(args, 30s, {{"DISPLAY", display}});
}

// The probe's lines from `from` on that match `pattern`.
std::vector<std::smatch> probeLines(Process& probe, std::size_t from, const std::regex& pattern,
                                    std::vector<std::string>& keep) {
    keep = probe.lines();
    std::vector<std::smatch> out;
    for (std::size_t i = from; i < keep.size(); ++i) {
        std::smatch m;
        if (std::regex_match(keep[i], m, pattern)) out.push_back(m);
    }
    return out;
}

TEST(WindowLab, TheWindowConnectsWithAPairingLinkShowsTheHostAndDrivesItsInput) {
    if (!fs::exists(CORVANTIS_DESKTOP_BIN)) GTEST_SKIP() << "corvantis-desktop is not built in this tree";
    Lab lab(2);
    if (!lab.up()) return;
    ASSERT_TRUE(lab.defaultRoute(2).ok());  // the web engine gathers its candidates on a routed host

    auto xa = XvfbServer::Start({.screen = "1280x720x24"});
    ASSERT_TRUE(xa.ok()) << xa.error().text();
    auto xb = XvfbServer::Start({.screen = "1280x720x24"});
    ASSERT_TRUE(xb.ok()) << xb.error().text();
    const std::string displayA = (*xa)->display();
    const std::string displayB = (*xb)->display();

    SpawnOptions probeOptions;
    probeOptions.pipeStdin = true;
    probeOptions.name = "probe";
    probeOptions.argv = {CORVANTIS_X_PROBE, "--display", displayA, "--fill", "3070c0"};
    auto probe = Process::Spawn(std::move(probeOptions));
    ASSERT_TRUE(probe.ok()) << probe.error().text();
    ASSERT_TRUE((*probe)->waitForLine("^ready 1280 720$", 20s).ok()) << (*probe)->describe();

    TempDir dirA{"window-lab-a"};
    TempDir dirB{"window-lab-b"};
    for (const auto& d : {dirA.path(), dirB.path()}) {
        fs::create_directories(d / "run");
        fs::permissions(d / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    SpawnOptions aOptions;
    aOptions.name = "A";
    aOptions.logPath = artifactPath("A.log").string();
    auto a = lab.spawn(1, {CORVANTIS_DESKTOP_BIN, "--headless"},
                       {{"DISPLAY", displayA},
                        {"XDG_RUNTIME_DIR", (dirA.path() / "run").string()},
                        {"XDG_DATA_HOME", (dirA.path() / "data").string()}},
                       aOptions);
    ASSERT_TRUE(a.ok()) << a.error().text();
    auto inviteLine = (*a)->waitForLine("^invite: (corvantis://\\S+)$", 60s);
    ASSERT_TRUE(inviteLine.ok()) << inviteLine.error().text();
    const std::string invite = inviteLine->groups.at(1);

    SpawnOptions bOptions;
    bOptions.name = "B";
    bOptions.logPath = artifactPath("B.log").string();
    // No session bus and no tray here: closing the window ends the program.
    bOptions.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QTWEBENGINE_CHROMIUM_FLAGS"};
    std::map<std::string, std::string> bEnv = {{"DISPLAY", displayB},
                                               {"XDG_RUNTIME_DIR", (dirB.path() / "run").string()},
                                               {"XDG_DATA_HOME", (dirB.path() / "data").string()},
                                               {"XDG_CONFIG_HOME", (dirB.path() / "config").string()}};
    // Chromium refuses to run as root inside its sandbox.
    if (::geteuid() == 0) bEnv["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    auto b = lab.spawn(2, {CORVANTIS_DESKTOP_BIN}, bEnv, bOptions);
    ASSERT_TRUE(b.ok()) << b.error().text();

    auto x = XClient::Open(displayB);
    ASSERT_TRUE(x.ok()) << x.error().text();
    std::optional<XWindowState> w;
    // The page is painted: top bar and body in two colours, neither the blank white of an empty view.
    ASSERT_TRUE(eventually([&] {
        w = (*x)->findWindow(kTitle);
        if (!w || !w->viewable) return false;
        auto bar = (*x)->pixel(w->x + 2, w->y + 2);
        auto body = (*x)->pixel(w->x + w->width / 2, w->y + w->height / 2);
        return bar && body && *bar != 0xffffff && *body != 0xffffff && !near(*bar, *body, 4);
    }, 90s)) << (*b)->describe(30);
    std::this_thread::sleep_for(1s);  // the home screen's first status poll has drawn its footer

    // "配对链接连接" sits at the footer's left; the dialog opens with its link field focused.
    EXPECT_EQ(xdotool(displayB, {"mousemove", std::to_string(w->x + 70), std::to_string(w->y + w->height - 30),
                                 "click", "1"}).exitCode, 0);
    // The dialog (white) covers the window's middle, where the home screen's body was not white.
    ASSERT_TRUE(eventually([&] {
        auto p = (*x)->pixel(w->x + w->width / 2, w->y + w->height / 2);
        return p && *p == 0xffffff;
    }, 15s)) << "the pairing dialog did not open";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(xdotool(displayB, {"type", "--delay", "2", invite}).exitCode, 0);
    EXPECT_EQ(xdotool(displayB, {"key", "Return"}).exitCode, 0);

    // A's screen (the probe's fill) shows in the window.
    const int cx = w->x + w->width / 2;
    const int cy = w->y + w->height / 2;
    ASSERT_TRUE(eventually([&] {
        auto p = (*x)->pixel(cx - 100, cy + 50);
        return p && near(*p, kProbeFill, 24);
    }, 60s)) << "A's screen never showed in B's window\n" << (*b)->describe(30) << "\n" << (*a)->describe(30);
    ASSERT_TRUE((*a)->waitForLine("远控已连接", 10s).ok());
    run({"import", "-window", "root", artifactPath("window-session.png").string()}, 30s, {{"DISPLAY", displayB}});

    // The picture's box: the probe colour's extent along the window's middle row and column.
    auto edge = [&](int fromX, int fromY, int dx, int dy) {
        int px = fromX, py = fromY;
        for (;;) {
            auto p = (*x)->pixel(px + dx, py + dy);
            if (!p || !near(*p, kProbeFill, 24)) return std::pair{px, py};
            px += dx;
            py += dy;
        }
    };
    const int left = edge(cx - 100, cy + 50, -1, 0).first;
    const int right = edge(cx - 100, cy + 50, 1, 0).first;
    // Top and bottom along a column near the left edge: the page's notices (a host without sound
    // says so) sit centred over the picture's lower part.
    const int top = edge(left + 10, cy + 50, 0, -1).second;
    const int bottom = edge(left + 10, cy + 50, 0, 1).second;
    ASSERT_GT(right - left, 400);
    ASSERT_GT(bottom - top, 200);

    // A click a quarter into the picture lands a quarter into A's screen; typing reaches A.
    const std::size_t from = (*probe)->lines().size();
    const int clickX = left + (right - left + 1) / 4;
    const int clickY = top + (bottom - top + 1) / 4;
    EXPECT_EQ(xdotool(displayB, {"mousemove", std::to_string(clickX), std::to_string(clickY), "click", "1"}).exitCode, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(xdotool(displayB, {"type", "--delay", "40", "hi"}).exitCode, 0);
    std::vector<std::string> lines;
    const std::regex button(R"(button (down|up) 1 (\d+) (\d+))");
    const std::regex key(R"(key (down|up) \d+ (\w+))");
    ASSERT_TRUE(eventually([&] { return probeLines(**probe, from, key, lines).size() >= 4; }, 10s))
        << "keys typed in the window did not reach A\n" << (*probe)->describe(20);
    auto clicks = probeLines(**probe, from, button, lines);
    ASSERT_EQ(clicks.size(), 2u) << (*probe)->describe(20);
    for (const auto& m : clicks) {
        EXPECT_NEAR(std::stoi(m[2]), 320, 4) << m[0];
        EXPECT_NEAR(std::stoi(m[3]), 180, 4) << m[0];
    }
    auto keys = probeLines(**probe, from, key, lines);
    std::string typed;
    for (const auto& m : keys) typed += std::string(m[1]) + ":" + std::string(m[2]) + " ";
    EXPECT_EQ(typed, "down:h up:h down:i up:i ");

    // Closing the window (no tray here) ends B, and A's session with it.
    (*x)->requestClose(w->id);
    auto rc = (*b)->wait(30s);
    ASSERT_TRUE(rc.ok()) << rc.error().text() << "\n" << (*b)->describe(30);
    EXPECT_EQ(*rc, 0) << (*b)->describe(30);
    EXPECT_TRUE((*a)->waitForLine(R"(\[rtc\] peer connection \S+ closed)", 30s).ok()) << (*a)->describe(30);
}

}  // namespace
}  // namespace corvantis::test
