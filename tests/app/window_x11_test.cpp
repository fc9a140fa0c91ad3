// The real window under Xvfb: Qt WebEngine showing a page, the page's native functions, the tray,
// hiding, quitting, the keyboard grab and the hand-over from a second start.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/window_x11_support.hpp"
#include "input/clipboard.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"

namespace corvantis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kTitle = "雾梭 Tavimor";
constexpr const char* kKey = "window-test-key";
constexpr std::uint32_t kPageColour = 0x1d2b57;
constexpr std::uint32_t kBarColour = 0x2fc2b4;

bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
        if (d < -4 || d > 4) return false;
    }
    return true;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (f()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = XvfbServer::Start({.screen = "1280x720x24"});
        ASSERT_TRUE(x.ok()) << x.error().text();
        xvfb_ = std::move(*x);
        auto c = XClient::Open(xvfb_->display());
        ASSERT_TRUE(c.ok()) << c.error().text();
        x_ = std::move(*c);
        auto p = PageServer::Start(controlPage());
        ASSERT_TRUE(p.ok()) << p.error().text();
        page_ = std::move(*p);
        fs::create_directories(tmp_.path() / "run");
        ::chmod((tmp_.path() / "run").c_str(), 0700);
        fs::create_directories(tmp_.path() / "config");
        fs::create_directories(tmp_.path() / "data");
    }

    void TearDown() override {
        for (auto& w : windows_) w->stop(5s);
    }

    void startTray() {
        auto t = TrayHost::Start(xvfb_->display());
        ASSERT_TRUE(t.ok()) << t.error().text();
        tray_ = std::move(*t);
    }

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e = xvfb_->env();
        e["XDG_CONFIG_HOME"] = (tmp_.path() / "config").string();
        e["XDG_RUNTIME_DIR"] = (tmp_.path() / "run").string();
        e["XDG_DATA_HOME"] = (tmp_.path() / "data").string();
        // Chromium refuses to run as root inside its sandbox.
        if (::geteuid() == 0) e["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
        return e;
    }

    static std::vector<std::string> unsetEnv() {
        // No session bus: the tray icon is the XEmbed one our tray docks.
        return {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QTWEBENGINE_CHROMIUM_FLAGS",
                "QTWEBENGINE_REMOTE_DEBUGGING"};
    }

    std::vector<std::string> harnessArgs(std::vector<std::string> extra, const std::string& url = {}) const {
        std::vector<std::string> a = {WINDOW_HARNESS, "--url", url.empty() ? page_->url(kKey) : url, "--data",
                                      (tmp_.path() / "data" / "Tavimor").string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    Process* startWindow(std::vector<std::string> extra = {}) {
        return spawn("window", harnessArgs(std::move(extra)), env());
    }

    // A window process (the harness or the program) kept until the test ends; its output goes to
    // the artefact <name>.log.
    Process* spawn(const std::string& name, std::vector<std::string> argv, std::map<std::string, std::string> e) {
        SpawnOptions o;
        o.argv = std::move(argv);
        o.env = std::move(e);
        o.unsetEnv = unsetEnv();
        o.name = name;
        o.logPath = artifactPath(name + ".log").string();
        auto p = Process::Spawn(std::move(o));
        EXPECT_TRUE(p.ok()) << p.error().text();
        if (!p.ok()) return nullptr;
        windows_.push_back(std::move(*p));
        return windows_.back().get();
    }

    json loaded() {
        auto e = page_->waitEvent([](const json& j) { return j.value("kind", "") == "loaded"; }, 90s);
        EXPECT_TRUE(e.ok()) << e.error().text() << "\n" << (windows_.empty() ? "" : windows_.back()->describe(40));
        return e.ok() ? *e : json();
    }

    // Runs script in the page; the answer's "value", or the rejection as {"error", "plain"}.
    json eval(const std::string& code, std::chrono::milliseconds timeout = 20s) {
        auto r = page_->eval(code, timeout);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? *r : json();
    }

    std::optional<XWindowState> window() { return x_->findWindow(kTitle); }

    // The page is on the screen (input reaches a page only once it has been painted).
    bool painted() {
        return eventually([&] {
            auto st = window();
            if (!st || !st->viewable) return false;
            auto bar = x_->pixel(st->x + 2, st->y + 2);
            auto body = x_->pixel(st->x + 400, st->y + 500);
            return bar && body && near(*bar, kBarColour) && near(*body, kPageColour);
        }, 30s);
    }
    // The program's own page (not the test page) is on the screen: its top bar and its body are
    // painted in two different colours, neither of them the blank white of an empty web view.
    bool programPagePainted() {
        return eventually([&] {
            auto st = window();
            if (!st || !st->viewable) return false;
            auto bar = x_->pixel(st->x + 2, st->y + 2);
            auto body = x_->pixel(st->x + st->width / 2, st->y + st->height / 2);
            return bar && body && *body != 0xffffff && *bar != 0xffffff && !near(*bar, *body);
        }, 60s);
    }
    bool viewable() {
        auto w = window();
        return w && w->viewable;
    }

    void screenshot(const std::string& name) {
        const fs::path out = artifactPath(name);
        auto r = run({"import", "-window", "root", out.string()}, 30s, xvfb_->env());
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }

    // Right click on the tray icon, then a click on the menu's last item ("退出雾梭").
    void quitFromTrayMenu(const std::string& shot = {}) {
        auto icon = tray_->iconCenter();
        ASSERT_TRUE(icon.has_value());
        xdotool({"mousemove", std::to_string(icon->first), std::to_string(icon->second), "click", "3"});
        std::optional<XWindowState> menu;
        // Taller than the tray strip (30): the menu has two items and a separator.
        ASSERT_TRUE(eventually([&] { return (menu = x_->findPopup(40, 36)).has_value(); }, 15s)) << "no tray menu";
        std::this_thread::sleep_for(300ms);  // painted
        if (!shot.empty()) screenshot(shot);
        xdotool({"mousemove", std::to_string(menu->x + menu->width / 2), std::to_string(menu->y + menu->height - 10)});
        std::this_thread::sleep_for(200ms);
        xdotool({"click", "1"});
    }

    RunResult xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return run(args, 20s, xvfb_->env());
    }

    // The process ends with `code`, and every process it started is gone soon after.
    void expectEndsClean(Process* p, int code, const std::vector<pid_t>& children) {
        auto rc = p->wait(30s);
        ASSERT_TRUE(rc.ok()) << rc.error().text() << "\n" << p->describe(40);
        EXPECT_EQ(*rc, code) << p->describe(40);
        EXPECT_FALSE(children.empty()) << "the web engine runs in child processes";
        EXPECT_TRUE(eventually([&] {
            for (pid_t c : children) {
                if (alive(c)) return false;
            }
            return groupMembers(p->pid()).empty();
        }, 10s)) << "processes left behind";
    }

    TempDir tmp_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<XClient> x_;
    std::unique_ptr<PageServer> page_;
    std::unique_ptr<TrayHost> tray_;
    std::vector<std::unique_ptr<Process>> windows_;
};

TEST_F(WindowTest, ShowsThePageCentredWithoutFrame) {
    Process* w = startWindow();
    ASSERT_NE(w, nullptr);
    const json l = loaded();
    // The native functions exist before the page's first script runs; those of later features not.
    for (const char* name : {"corvantisWindow", "corvantisFullscreen", "tavimorAutoStart", "corvantisKeyboardHook",
                             "corvantisSwitchShortcuts", "corvantisClipboard"}) {
        EXPECT_EQ(l["early"].value(name, ""), "function") << name;
    }
    EXPECT_EQ(l["early"].value("tavimorUpdate", ""), "undefined");

    ASSERT_TRUE(eventually([&] { return viewable(); })) << w->describe();
    // The page itself is on the screen, edge to edge: its title bar at the window's top left, its
    // background below.
    EXPECT_TRUE(painted()) << "page colours not on screen";
    auto st = window();
    ASSERT_TRUE(st.has_value());
    // 780 × 560 at 96 DPI, centred on the 1280 × 720 screen; minimum 540 × 420; no frame.
    EXPECT_EQ(st->width, 780);
    EXPECT_EQ(st->height, 560);
    EXPECT_EQ(st->x, 250);
    EXPECT_EQ(st->y, 80);
    EXPECT_EQ(st->minWidth, 540);
    EXPECT_EQ(st->minHeight, 420);
    EXPECT_TRUE(st->undecorated);
    screenshot("window.png");
    EXPECT_TRUE(w->running());
}

TEST_F(WindowTest, BindingsAnswerThePage) {
    Process* w = startWindow();
    ASSERT_NE(w, nullptr);
    loaded();
    ASSERT_TRUE(eventually([&] { return viewable(); }));

    // corvantisWindow answers whether the window is maximised, for any action.
    EXPECT_EQ(eval("corvantisWindow('no-such-action')")["value"], false);
    EXPECT_EQ(eval("corvantisWindow('toggleMaximize')")["value"], true);
    EXPECT_EQ(eval("corvantisWindow('toggleMaximize')")["value"], false);

    // Auto start: the key is checked, errors reject with a plain string.
    json r = eval("tavimorAutoStart('enable', 'not-the-key')");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["plain"], true);
    EXPECT_EQ(r.value("error", ""), "请在当前雾梭窗口修改设置");
    const fs::path entry = tmp_.path() / "config" / "autostart" / "tavimor.desktop";
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(eval(std::string("tavimorAutoStart('status', '") + kKey + "')")["value"], false);
    EXPECT_EQ(eval(std::string("tavimorAutoStart('enable', '") + kKey + "')")["value"], true);
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Exec=\"" + fs::canonical(WINDOW_HARNESS).string() + "\" --minimized\n"),
              std::string::npos)
        << text.str();
    EXPECT_EQ(eval(std::string("tavimorAutoStart('status', '") + kKey + "')")["value"], true);
    r = eval(std::string("tavimorAutoStart('sometimes', '") + kKey + "')");
    EXPECT_EQ(r.value("error", ""), "无效的自启操作");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(eval(std::string("tavimorAutoStart('disable', '") + kKey + "')")["value"], false);
    }
    EXPECT_FALSE(fs::exists(entry));

    // The clipboard: the key is checked; what the page writes another X client reads, and what
    // another client offers the page reads (line ends as LF).
    const std::string key = kKey;
    r = eval("corvantisClipboard('write', 'x', 'not-the-key')");
    EXPECT_EQ(r["plain"], true);
    EXPECT_EQ(r.value("error", ""), "请在当前远控窗口操作剪贴板");
    EXPECT_EQ(eval("corvantisClipboard('write', '窗口剪贴板 😀\\r\\n第二行', '" + key + "')")["value"], "");
    {
        auto other = input::openClipboard(xvfb_->display());
        ASSERT_TRUE(other) << other.error().text();
        auto ctx = Context::withTimeout(Context::background(), 10s);
        auto seen = (*other)->read(ctx);
        ASSERT_TRUE(seen) << seen.error().text();
        EXPECT_EQ(*seen, "窗口剪贴板 😀\n第二行");
        ASSERT_TRUE((*other)->write(ctx, "外部文字 🎉").ok());
        EXPECT_EQ(eval("corvantisClipboard('read', '', '" + key + "')")["value"], "外部文字 🎉");
    }
    EXPECT_EQ(eval("corvantisClipboard('paste', '', '" + key + "')").value("error", ""), "剪贴板操作无效");

    // Native fullscreen covers the whole screen and gives the window its place back.
    EXPECT_EQ(eval("corvantisFullscreen(true)")["value"], true);
    EXPECT_TRUE(eventually([&] {
        auto s = window();
        return s && s->x == 0 && s->y == 0 && s->width == 1280 && s->height == 720;
    })) << "fullscreen geometry";
    EXPECT_EQ(eval("corvantisFullscreen(true)")["value"], true) << "a second call changes nothing";
    EXPECT_EQ(eval("corvantisFullscreen(false)")["value"], true);
    EXPECT_TRUE(eventually([&] {
        auto s = window();
        return s && s->x == 250 && s->y == 80 && s->width == 780 && s->height == 560;
    })) << "restored geometry";

    // The page's console lines reach the log (here the harness's standard error) at their level.
    EXPECT_EQ(eval("(console.error('page-probe-error'), console.warn('page-probe-warn'), true)")["value"], true);
    EXPECT_TRUE(w->waitForLine(R"(level=ERROR .*\[viewer-console\] error: page-probe-error)", 20s).ok())
        << w->describe(20);
    EXPECT_TRUE(w->waitForLine(R"(level=WARN .*\[viewer-console\] warn: page-probe-warn)", 20s).ok())
        << w->describe(20);

    EXPECT_EQ(eval("corvantisKeyboardHook(false)")["value"], true);
    EXPECT_EQ(eval("corvantisSwitchShortcuts({vk: 0x71, ctrl: false, alt: false, shift: false, meta: false}, "
                   "{vk: 0})")["value"],
              true);
    EXPECT_TRUE(w->running());
}

// The view holds our page only. A page of another loopback port (another origin) asked for by
// script, in a frame, or in a new window never loads: its server never sees its page run (it
// would report "loaded" and the bindings it found), each refusal is logged, and our own document
// stays shown with its bindings answering.
TEST_F(WindowTest, ForeignPagesNeverLoadIntoTheView) {
    auto foreign = PageServer::Start(controlPage());
    ASSERT_TRUE(foreign.ok()) << foreign.error().text();
    Process* w = startWindow();
    ASSERT_NE(w, nullptr);
    loaded();
    const std::string url = (*foreign)->url("foreign-key");
    const std::string shown = "http://127.0.0.1:" + std::to_string((*foreign)->port()) + "/";

    EXPECT_EQ(eval("(() => { const f = document.createElement('iframe'); f.src = '" + url +
                   "'; document.body.appendChild(f); return true; })()")["value"],
              true);
    auto framed = w->waitForLine("refused navigation to " + shown, 20s);
    ASSERT_TRUE(framed.ok()) << w->describe(20);
    EXPECT_EQ(eval("(window.open('" + url + "'), true)")["value"], true);
    EXPECT_EQ(eval("(setTimeout(() => { location.href = '" + url + "'; }, 0), true)")["value"], true);
    EXPECT_TRUE(w->waitForLine("refused navigation to " + shown, 20s, framed->index + 1).ok()) << w->describe(20);
    auto seen = (*foreign)->waitEvent([](const json& j) { return j.value("kind", "") == "loaded"; }, 8s);
    EXPECT_FALSE(seen.ok()) << "a foreign page ran in the view: " << seen->dump();

    // Still our document, and the bindings answer it.
    EXPECT_EQ(eval("location.origin")["value"], "http://127.0.0.1:" + std::to_string(page_->port()));
    EXPECT_EQ(eval("corvantisWindow('no-such-action')")["value"], false);
    EXPECT_TRUE(w->running());
}

TEST_F(WindowTest, ClosingHidesToTheTrayAndTheTrayBringsItBack) {
    startTray();
    Process* w = startWindow();
    ASSERT_NE(w, nullptr);
    loaded();
    ASSERT_TRUE(tray_->waitDocked(1, 30s)) << "no tray icon docked\n" << w->describe();
    ASSERT_TRUE(eventually([&] { return viewable(); }));
    const auto children = descendants(w->pid());

    // The close button (what a window manager sends) only hides the window.
    x_->requestClose(window()->id);
    EXPECT_TRUE(eventually([&] { return !viewable(); })) << "still shown after close";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(w->running());
    EXPECT_EQ(tray_->docked(), 1);

    // A left click on the icon brings it back.
    auto icon = tray_->iconCenter();
    ASSERT_TRUE(icon.has_value());
    xdotool({"mousemove", std::to_string(icon->first), std::to_string(icon->second), "click", "1"});
    EXPECT_TRUE(eventually([&] { return viewable(); })) << "not restored by the icon\n" << w->describe();

    // The page's close action hides too; the menu's last item, "退出雾梭", ends the program.
    eval("corvantisWindow('close')");
    EXPECT_TRUE(eventually([&] { return !viewable(); }));
    quitFromTrayMenu("tray-menu.png");
    expectEndsClean(w, 0, children);
    EXPECT_EQ(tray_->docked(), 0) << "the icon vanishes with the program";
}

TEST_F(WindowTest, WithoutATrayClosingEndsTheProgram) {
    Process* w = startWindow();
    ASSERT_NE(w, nullptr);
    loaded();
    ASSERT_TRUE(eventually([&] { return viewable(); }));
    const auto children = descendants(w->pid());
    x_->requestClose(window()->id);
    expectEndsClean(w, 0, children);
}

TEST_F(WindowTest, QuitFromThePageLeavesNothingRunning) {
    startTray();
    Process* w = startWindow();
    ASSERT_NE(w, nullptr);
    loaded();
    ASSERT_TRUE(tray_->waitDocked(1, 30s));
    const auto children = descendants(w->pid());
    (void)page_->eval("corvantisWindow('quit')", 5s);  // the answer may not make it out
    expectEndsClean(w, 0, children);
    EXPECT_EQ(tray_->docked(), 0);
}

TEST_F(WindowTest, MinimizedStartsInTheTrayAndASecondStartShowsIt) {
    startTray();
    Process* w = startWindow({"--minimized", "--guard", (tmp_.path() / "run").string()});
    ASSERT_NE(w, nullptr);
    loaded();  // the page runs while the window is hidden
    ASSERT_TRUE(tray_->waitDocked(1, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(viewable()) << "--minimized shows the window";

    auto second = run(harnessArgs({"--guard", (tmp_.path() / "run").string()}), 20s, env());
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("already running"), std::string::npos) << second.output;
    EXPECT_TRUE(eventually([&] { return viewable(); }, 10s)) << "the first window did not come back\n"
                                                              << w->describe();
    EXPECT_TRUE(w->running());
}

TEST_F(WindowTest, KeyboardHookGrabsAndHandsSystemKeysToThePage) {
    Process* w = startWindow();
    ASSERT_NE(w, nullptr);
    loaded();
    ASSERT_TRUE(painted());
    ASSERT_TRUE(eventually([&] { return eval("document.hasFocus()")["value"] == true; }, 20s))
        << "the view never got the keyboard focus";

    EXPECT_EQ(eval("corvantisKeyboardHook(true)")["value"], true);
    EXPECT_TRUE(eventually([&] { return !x_->keyboardFree(); }, 5s)) << "no keyboard grab while the hook is on";

    auto kind = [](const json& e, const std::string& k) { return e.value("kind", "") == k; };
    std::size_t from = page_->events().size();
    xdotool({"key", "alt+Tab"});
    auto down = page_->waitEvent([&](const json& e) { return kind(e, "nativeKey") && e["code"] == "Tab" && e["down"] == true; }, 10s, from);
    EXPECT_TRUE(down.ok()) << down.error().text();
    auto up = page_->waitEvent([&](const json& e) { return kind(e, "nativeKey") && e["code"] == "Tab" && e["down"] == false; }, 10s, from);
    EXPECT_TRUE(up.ok()) << up.error().text();

    xdotool({"key", "super"});
    EXPECT_TRUE(page_->waitEvent([&](const json& e) { return kind(e, "nativeKey") && e["code"] == "MetaLeft" && e["down"] == false; }, 10s, from).ok());

    xdotool({"key", "ctrl+alt+Right"});
    EXPECT_TRUE(page_->waitEvent([&](const json& e) { return kind(e, "switch") && e["dir"] == "next"; }, 10s, from).ok());
    std::this_thread::sleep_for(1s);
    int switches = 0;
    bool pageSawTab = false;
    for (std::size_t i = from; i < page_->events().size(); ++i) {
        const json e = page_->events()[i];
        if (kind(e, "switch")) ++switches;
        if (kind(e, "keydown") && (e["code"] == "Tab" || e["code"] == "ArrowRight")) pageSawTab = true;
    }
    EXPECT_EQ(switches, 1);
    EXPECT_FALSE(pageSawTab) << "a taken key also reached the page's own handlers";

    // Off: the keyboard is free again and Alt+Tab is an ordinary key event of the page.
    EXPECT_EQ(eval("corvantisKeyboardHook(false)")["value"], true);
    EXPECT_TRUE(eventually([&] { return x_->keyboardFree(); }, 5s));
    from = page_->events().size();
    xdotool({"key", "alt+Tab"});
    EXPECT_TRUE(page_->waitEvent([&](const json& e) { return kind(e, "keydown") && e["code"] == "Tab" && e["alt"] == true; }, 10s, from).ok());
    std::this_thread::sleep_for(500ms);
    for (std::size_t i = from; i < page_->events().size(); ++i) {
        EXPECT_FALSE(kind(page_->events()[i], "nativeKey")) << page_->events()[i].dump();
    }
}

TEST_F(WindowTest, PageMovesAndResizesTheWindowWithoutAWindowManager) {
    Process* w = startWindow();
    ASSERT_NE(w, nullptr);
    loaded();
    ASSERT_TRUE(painted());

    // A press on the page's drag area asks for "drag"; the window follows the pointer.
    xdotool({"mousemove", "400", "100", "mousedown", "1"});
    auto dragged = page_->waitEvent([](const json& e) { return e.value("kind", "") == "drag"; }, 20s);
    ASSERT_TRUE(dragged.ok()) << dragged.error().text();
    xdotool({"mousemove", "450", "150"});
    xdotool({"mousemove", "500", "200"});
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(eventually([&] {
        auto s = window();
        return s && s->x == 350 && s->y == 180;
    }, 5s)) << "window not moved: " << (window() ? std::to_string(window()->x) + "," + std::to_string(window()->y) : "");

    // A press 3 pixels inside the left edge resizes from that edge.
    xdotool({"mousemove", "353", "400", "mousedown", "1"});
    xdotool({"mousemove", "320", "400"});
    xdotool({"mousemove", "303", "400"});
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(eventually([&] {
        auto s = window();
        return s && s->x == 300 && s->width == 830 && s->y == 180 && s->height == 560;
    }, 5s)) << "window not resized";
    // Never below the minimum width.
    xdotool({"mousemove", "303", "400", "mousedown", "1"});
    xdotool({"mousemove", "900", "400"});
    xdotool({"mousemove", "1000", "400"});
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(eventually([&] {
        auto s = window();
        return s && s->width == 540 && s->x == 590;
    }, 5s)) << "minimum width not kept: " << (window() ? std::to_string(window()->x) + " " + std::to_string(window()->width) : "");
}

TEST_F(WindowTest, SetUpFailuresEndWithTheirTexts) {
    auto noDisplay = run(harnessArgs({}), 30s, [&] {
        auto e = env();
        e["DISPLAY"] = ":9999";
        return e;
    }());
    EXPECT_EQ(noDisplay.exitCode, 1) << noDisplay.output;
    EXPECT_NE(noDisplay.output.find("无法打开雾梭窗口。请重新启动应用，或修复 Microsoft Edge WebView2 Runtime 后再试。"),
              std::string::npos)
        << noDisplay.output;

    // A page address without the desktop key cannot carry the auto-start setting.
    auto noKey = run(harnessArgs({}, "http://127.0.0.1:" + std::to_string(page_->port()) + "/"), 60s, env());
    EXPECT_EQ(noKey.exitCode, 1) << noKey.output;
    EXPECT_NE(noKey.output.find("无法初始化开机自启设置"), std::string::npos) << noKey.output;
}

#ifdef CORVANTIS_DESKTOP_BIN
TEST_F(WindowTest, SecondStartOfTheProgramShowsTheFirstWindow) {
    if (!fs::exists(CORVANTIS_DESKTOP_BIN)) GTEST_SKIP() << "corvantis-desktop is not built in this tree";
    startTray();
    Process* first = spawn("desktop", {CORVANTIS_DESKTOP_BIN}, env());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(eventually([&] { return viewable(); }, 90s)) << first->describe(40);
    ASSERT_TRUE(tray_->waitDocked(1, 30s));
    EXPECT_TRUE(programPagePainted()) << "the program's own page was not painted";
    screenshot("desktop-page.png");
    const auto children = descendants(first->pid());

    x_->requestClose(window()->id);
    ASSERT_TRUE(eventually([&] { return !viewable(); })) << "close did not hide the window";
    auto second = run({CORVANTIS_DESKTOP_BIN}, 30s, env());
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_TRUE(eventually([&] { return viewable(); }, 10s)) << "the first window did not come back";
    EXPECT_TRUE(programPagePainted()) << "the page did not come back with the window";
    screenshot("desktop.png");

    quitFromTrayMenu();
    expectEndsClean(first, 0, children);
}

TEST_F(WindowTest, StartUpFailureOfTheProgramIsShownInAMessageBox) {
    if (!fs::exists(CORVANTIS_DESKTOP_BIN)) GTEST_SKIP() << "corvantis-desktop is not built in this tree";
    // A plain file stands where the data folder would be: the web engine's folder cannot be made.
    const fs::path blocker = tmp_.path() / "blocked";
    std::ofstream(blocker) << "not a folder";
    auto e = env();
    e["XDG_DATA_HOME"] = blocker.string();
    Process* proc = spawn("desktop", {CORVANTIS_DESKTOP_BIN}, e);
    ASSERT_NE(proc, nullptr);

    // The box waits for the user; the program ends only once it is closed.
    ASSERT_TRUE(eventually([&] { return viewable(); }, 30s)) << proc->describe(20);
    std::this_thread::sleep_for(300ms);  // painted
    screenshot("start-error.png");
    EXPECT_FALSE(proc->wait(1s).ok()) << "ended before the message box was closed";
    x_->requestClose(window()->id);
    auto rc = proc->wait(20s);
    ASSERT_TRUE(rc.ok()) << rc.error().text() << "\n" << proc->describe(20);
    EXPECT_EQ(*rc, 1);
    EXPECT_NE(proc->describe(40).find("无法准备本机应用目录："), std::string::npos) << proc->describe(40);
}
#endif

}  // namespace
}  // namespace corvantis::test
