// The window's rules that need no display: sizes, resize borders, the autostart entry and the
// keyboard hook's decisions.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/bindings_autostart.hpp"
#include "app/bindings_keyboard.hpp"
#include "app/page_console.hpp"
#include "app/window_sizes.hpp"
#include "support/files.hpp"

namespace corvantis::app {
namespace {

namespace fs = std::filesystem;

struct SizeCase {
    int dpi;
    std::optional<AreaSize> work;
    WindowSizes want;
};

TEST(WindowSizes, ScaleAndFitTheWorkArea) {
    const std::vector<SizeCase> cases = {
        {96, std::nullopt, {780, 560, 540, 420}},
        {96, AreaSize{1920, 1040}, {780, 560, 540, 420}},
        {144, AreaSize{2560, 1400}, {1170, 840, 810, 630}},
        // The minimum is not cut by the work area, only by the initial size.
        {144, AreaSize{1000, 700}, {968, 668, 810, 630}},
        {96, AreaSize{600, 400}, {568, 368, 540, 368}},
        {96, AreaSize{20, 10}, {1, 1, 1, 1}},
        {0, std::nullopt, {780, 560, 540, 420}},  // unknown DPI reads as 96
    };
    for (const auto& c : cases) {
        const WindowSizes s = windowSizes(c.dpi, c.work);
        EXPECT_EQ(s.width, c.want.width) << c.dpi;
        EXPECT_EQ(s.height, c.want.height) << c.dpi;
        EXPECT_EQ(s.minWidth, c.want.minWidth) << c.dpi;
        EXPECT_EQ(s.minHeight, c.want.minHeight) << c.dpi;
    }
}

TEST(WindowSizes, ResizeBorderEdges) {
    const WindowRect r{100, 100, 880, 660};
    struct Case {
        int x, y;
        bool maximized, fullscreen;
        std::uint8_t want;
    };
    const std::vector<Case> cases = {
        {103, 300, false, false, kEdgeLeft},  // 3 pixels inside the left edge
        {105, 300, false, false, kEdgeLeft},
        {106, 300, false, false, kEdgeNone},
        {878, 300, false, false, kEdgeRight},
        {873, 300, false, false, kEdgeNone},
        {500, 100, false, false, kEdgeTop},
        {500, 659, false, false, kEdgeBottom},
        {101, 101, false, false, kEdgeTop | kEdgeLeft},
        {879, 101, false, false, kEdgeTop | kEdgeRight},
        {101, 659, false, false, kEdgeBottom | kEdgeLeft},
        {879, 659, false, false, kEdgeBottom | kEdgeRight},
        {500, 300, false, false, kEdgeNone},
        {103, 300, true, false, kEdgeNone},  // maximised: no resize border
        {103, 300, false, true, kEdgeNone},  // fullscreen: none either
        {99, 300, false, false, kEdgeNone},  // outside
        {880, 300, false, false, kEdgeNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resizeEdges(r, c.x, c.y, kResizeBorder, c.maximized, c.fullscreen), c.want) << c.x << "," << c.y;
    }
    // Narrower than two borders: one edge, the nearer.
    EXPECT_EQ(resizeEdges({0, 0, 8, 100}, 2, 50, 6, false, false), kEdgeLeft);
    EXPECT_EQ(resizeEdges({0, 0, 8, 100}, 6, 50, 6, false, false), kEdgeRight);
}

TEST(AutoStart, CommandQuotesThePath) {
    struct Case {
        std::string path;
        std::string want;  // empty: an error
    };
    const std::vector<Case> cases = {
        {"/usr/bin/corvantis-desktop", R"("/usr/bin/corvantis-desktop" --minimized)"},
        {"/opt/My App/tavimor", R"("/opt/My App/tavimor" --minimized)"},
        // Inside the quotes " ` $ \ take a backslash, which the value then doubles.
        {R"(/opt/a"b)", R"("/opt/a\\"b" --minimized)"},
        {"/opt/a$b`c", R"("/opt/a\\$b\\`c" --minimized)"},
        {R"(/opt/back\slash)", R"("/opt/back\\\\slash" --minimized)"},
        {"/opt/100%/x", R"("/opt/100%%/x" --minimized)"},
        {"/opt/雾梭/tavimor", R"("/opt/雾梭/tavimor" --minimized)"},
        {"bin/tavimor", ""},
        {"", ""},
        {"/opt/a\nb", ""},
        {"/opt/a\tb", ""},
    };
    for (const auto& c : cases) {
        auto got = autoStartCommand(c.path);
        if (c.want.empty()) {
            EXPECT_FALSE(got.ok()) << c.path;
        } else {
            ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().text();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(AutoStart, EnabledReadsTheEntry) {
    test::TempDir dir;
    const fs::path file = dir.path() / "tavimor.desktop";
    EXPECT_FALSE(isAutoStartEnabled(file)) << "missing file";
    struct Case {
        std::string content;
        bool want;
    };
    const std::vector<Case> cases = {
        {"[Desktop Entry]\nType=Application\nExec=\"/x\" --minimized\n", true},
        {"# comment\n[Desktop Entry]\n  Exec = /x  \n", true},
        {"[Desktop Entry]\nExec=\n", false},
        {"[Desktop Entry]\nExec=   \n", false},
        {"[Desktop Entry]\nExec=/x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=/x\nHidden=false\n", true},
        {"[Desktop Action a]\nExec=/x\n", false},
        {"[Desktop Entry]\nName=x\n[Desktop Action a]\nExec=/x\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        test::writeFile(file, c.content);
        EXPECT_EQ(isAutoStartEnabled(file), c.want) << c.content;
    }
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(AutoStart, EnableWritesTheEntryAndDisableRemovesIt) {
    test::TempDir dir;
    const fs::path file = dir.path() / "config" / "autostart" / "tavimor.desktop";
    ASSERT_TRUE(setAutoStart(true, file, "/opt/Tavimor/corvantis-desktop").ok());
    EXPECT_TRUE(isAutoStartEnabled(file));
    const std::string text = readAll(file);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/Tavimor/corvantis-desktop\" --minimized\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Enabling again replaces the entry (a moved program gets the new path); no temporary is left.
    ASSERT_TRUE(setAutoStart(true, file, "/usr/bin/corvantis-desktop").ok());
    EXPECT_NE(readAll(file).find("Exec=\"/usr/bin/corvantis-desktop\" --minimized"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(setAutoStart(false, file, {}).ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(setAutoStart(false, file, {}).ok()) << "disabling twice succeeds";
    EXPECT_TRUE(setAutoStart(false, dir.path() / "no" / "such" / "tavimor.desktop", {}).ok());
}

TEST(AutoStart, FailuresCarryTheirTexts) {
    test::TempDir dir;
    // The autostart folder's place is taken by a file.
    test::writeFile(dir.path() / "autostart", "x");
    const fs::path file = dir.path() / "autostart" / "tavimor.desktop";
    auto s = setAutoStart(true, file, "/x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text().rfind("无法访问开机自启注册表项：", 0), 0u) << s.error().text();

    const fs::path ok = dir.path() / "a" / "tavimor.desktop";
    s = setAutoStart(true, ok, "relative/path");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text().rfind("无法定位雾梭程序路径：", 0), 0u) << s.error().text();
    EXPECT_FALSE(fs::exists(ok));

    // A folder where the entry should be cannot be removed as an entry.
    fs::create_directories(dir.path() / "b" / "tavimor.desktop" / "inner");
    s = setAutoStart(false, dir.path() / "b" / "tavimor.desktop", {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text().rfind("无法取消开机自启：", 0), 0u) << s.error().text();
}

TEST(AutoStart, BindingChecksTheKeyAndTheOperation) {
    test::TempDir dir;
    const fs::path file = dir.path() / "autostart" / "tavimor.desktop";
    const Result<fs::path> exe = fs::path("/opt/t/corvantis-desktop");
    const std::string key = "k3y-of-this-desktop";

    auto r = autoStartCall("enable", "wrong", key, file, exe);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->text(), "请在当前雾梭窗口修改设置");
    EXPECT_FALSE(r.on);
    EXPECT_FALSE(fs::exists(file)) << "a wrong key changes nothing";
    // An empty desktop key never matches, not even an empty one.
    r = autoStartCall("enable", "", "", file, exe);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_FALSE(fs::exists(file));

    r = autoStartCall("status", key, key, file, exe);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_FALSE(r.on);
    r = autoStartCall("enable", key, key, file, exe);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_TRUE(r.on);
    EXPECT_TRUE(autoStartCall("status", key, key, file, exe).on);

    r = autoStartCall("toggle", key, key, file, exe);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->text(), "无效的自启操作");
    EXPECT_TRUE(r.on) << "answers the current state";

    // Without a program path enabling fails and leaves the state as it was.
    r = autoStartCall("enable", key, key, file, Result<fs::path>(Error("no /proc")));
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->text(), "无法定位雾梭程序路径：no /proc");
    EXPECT_TRUE(r.on);

    for (int i = 0; i < 2; ++i) {
        r = autoStartCall("disable", key, key, file, exe);
        EXPECT_FALSE(r.error.has_value());
        EXPECT_FALSE(r.on);
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST(AutoStart, DesktopKeyFromThePageAddress) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:48733/#desktop=abc", "abc"},
        {"http://127.0.0.1:48733/#desktop=", ""},
        {"http://127.0.0.1:48733/", ""},
        {"http://127.0.0.1:48733/#desktop=a#desktop=b", "a#desktop=b"},  // after the first mark
        {"http://127.0.0.1:48733/?x=1#other=1", ""},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(desktopKeyFromPageUrl(url), want) << url;
}

TEST(KeyboardHook, VirtualKeysFromCodesAndKeycodes) {
    const std::vector<std::pair<std::string, std::uint32_t>> codes = {
        {"Tab", 0x09},         {"Space", 0x20},        {"ArrowLeft", 0x25}, {"ArrowRight", 0x27},
        {"KeyA", 0x41},        {"KeyZ", 0x5A},         {"Digit0", 0x30},    {"Digit9", 0x39},
        {"F1", 0x70},          {"F4", 0x73},           {"F12", 0x7B},       {"Numpad7", 0x67},
        {"BracketLeft", 0xDB}, {"Quote", 0xDE},        {"Escape", 0x1B},    {"PrintScreen", 0x2C},
        {"MetaLeft", 0x5B},    {"MetaRight", 0x5C},    {"Enter", 0},        {"Key", 0},
        {"KeyAA", 0},          {"F0", 0},              {"F1x", 0},          {"", 0},
    };
    for (const auto& [code, vk] : codes) EXPECT_EQ(codeToVK(code), vk) << code;

    // X keycodes are evdev codes + 8.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> keycodes = {
        {23, kVkTab},  {9, kVkEscape}, {65, kVkSpace},   {133, kVkLWin}, {134, kVkRWin}, {107, kVkSnapshot},
        {70, kVkF4},   {113, kVkLeft}, {114, kVkRight},  {38, 'A'},      {19, '0'},      {0, 0},
        {7, 0},        {37, 0} /* Control_L has no key of its own here */,
    };
    for (const auto& [kc, vk] : keycodes) EXPECT_EQ(vkFromX11Keycode(kc), vk) << kc;
}

struct KeyStep {
    std::uint32_t vk;
    bool press;
    KeyModifiers mods;
    bool repeat;
    bool swallow;
    std::string nativeKey;  // "" none
    std::string switchTo;   // "" none
};

void play(KeyboardHook& hook, const std::vector<KeyStep>& steps, const std::string& what) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        const HookDecision d = hook.onKey(s.vk, s.press, s.mods, true, s.repeat);
        EXPECT_EQ(d.swallow, s.swallow) << what << " step " << i;
        EXPECT_EQ(d.nativeKey.value_or(""), s.nativeKey) << what << " step " << i;
        if (d.nativeKey) {
            EXPECT_EQ(d.press, s.press) << what << " step " << i;
        }
        EXPECT_EQ(d.switchTo.value_or(""), s.switchTo) << what << " step " << i;
    }
}

constexpr KeyModifiers kNone{};
constexpr KeyModifiers kAlt{false, true, false, false};
constexpr KeyModifiers kCtrl{true, false, false, false};
constexpr KeyModifiers kCtrlAlt{true, true, false, false};
constexpr KeyModifiers kMeta{false, false, false, true};

TEST(KeyboardHook, InterceptsSystemCombinations) {
    KeyboardHook hook;
    hook.setEnabled(true);
    play(hook,
         {
             {kVkTab, true, kAlt, false, true, "Tab", ""},
             {kVkTab, false, kAlt, false, true, "Tab", ""},
             {kVkTab, true, kNone, false, false, "", ""},  // plain Tab stays with the page
             {kVkEscape, true, kCtrl, false, true, "Escape", ""},
             {kVkEscape, true, kAlt, false, true, "Escape", ""},
             {kVkEscape, true, kNone, false, false, "", ""},
             {kVkSpace, true, kAlt, false, true, "Space", ""},
             {kVkSnapshot, true, kNone, false, true, "PrintScreen", ""},
             {kVkLWin, true, kNone, false, true, "MetaLeft", ""},
             {kVkLWin, false, kMeta, false, true, "MetaLeft", ""},
             {kVkRWin, true, kNone, false, true, "MetaRight", ""},
             {kVkF4, true, kAlt, false, true, "F4", ""},
             {kVkF4, true, kNone, false, false, "", ""},
             {0x77 /* F8 */, true, kAlt, false, false, "", ""},
             {0x7A /* F11 */, true, kNone, false, false, "", ""},
             {'A', true, kAlt, false, false, "", ""},
             // Held Alt+Tab: X repeats release-press pairs; the release is swallowed alone.
             {kVkTab, false, kAlt, true, true, "", ""},
             {kVkTab, true, kAlt, false, true, "Tab", ""},
             // Alt let go before Tab: the release still goes where the press went, once.
             {kVkTab, false, kNone, false, true, "Tab", ""},
             {kVkTab, false, kNone, false, false, "", ""},
         },
         "intercepted keys");
}

TEST(KeyboardHook, SwitchShortcutsSwitchOncePerPress) {
    KeyboardHook hook;
    hook.setEnabled(true);
    play(hook,
         {
             {kVkRight, true, kCtrlAlt, false, true, "", "next"},
             {kVkRight, false, kCtrlAlt, true, true, "", ""},  // auto-repeat
             {kVkRight, true, kCtrlAlt, false, true, "", ""},
             // Ctrl and Alt let go first: the key's own release is still swallowed.
             {kVkRight, false, kNone, false, true, "", ""},
             {kVkRight, false, kNone, false, false, "", ""},
             {kVkLeft, true, kCtrlAlt, false, true, "", "prev"},
             {kVkLeft, false, kCtrlAlt, false, true, "", ""},
             {kVkRight, true, kCtrlAlt, false, true, "", "next"},
             {kVkRight, false, kCtrlAlt, false, true, "", ""},
             {kVkRight, true, kCtrl, false, false, "", ""},  // modifiers must match exactly
             {kVkRight, true, KeyModifiers{true, true, true, false}, false, false, "", ""},
         },
         "default shortcuts");

    // A slot without a key stays; the previous shortcut is tested first.
    hook.setShortcuts(NativeShortcut{0x71 /* F2 */}, NativeShortcut{});
    EXPECT_EQ(hook.prev(), (NativeShortcut{0x71}));
    EXPECT_EQ(hook.next(), kDefaultNextShortcut);
    hook.setShortcuts(NativeShortcut{}, NativeShortcut{0x71});
    play(hook, {{0x71, true, kNone, false, true, "", "prev"}, {0x71, false, kNone, false, true, "", ""}},
         "same key in both slots");
}

TEST(KeyboardHook, OffOrInBackgroundPassesEverything) {
    KeyboardHook hook;
    EXPECT_FALSE(hook.onKey(kVkTab, true, kAlt, true).swallow) << "off by default";
    hook.setEnabled(true);
    EXPECT_FALSE(hook.onKey(kVkTab, true, kAlt, false).swallow) << "window not in front";
    EXPECT_FALSE(hook.onKey(kVkLWin, true, kNone, false).swallow);

    // Turning off forgets a held switch key: its release later is not swallowed.
    EXPECT_EQ(hook.onKey(kVkRight, true, kCtrlAlt, true).switchTo.value_or(""), "next");
    hook.setEnabled(false);
    hook.setEnabled(true);
    EXPECT_FALSE(hook.onKey(kVkRight, false, kNone, true).swallow);
    EXPECT_EQ(hook.onKey(kVkRight, true, kCtrlAlt, true).switchTo.value_or(""), "next");
}

// What the page writes to its console reaches the log at its own level with the page's prefix.
TEST(PageConsole, LinesKeepTheirLevelAndPlace) {
    struct Case {
        PageConsoleLevel level;
        std::string_view message;
        int line;
        std::string_view source;
        log::Level want;
        std::string_view text;
    };
    const Case cases[] = {
        {PageConsoleLevel::Error, "TypeError: x is undefined", 12, "http://127.0.0.1:5123/session.js",
         log::Level::Error, "[viewer-console] error: TypeError: x is undefined (session.js:12)"},
        {PageConsoleLevel::Warning, "slow frame", 3, "qrc:/tavimor/web/native.js", log::Level::Warn,
         "[viewer-console] warn: slow frame (native.js:3)"},
        {PageConsoleLevel::Info, "connected", 40, "http://127.0.0.1:5123/app.js", log::Level::Info,
         "[viewer-console] info: connected (app.js:40)"},
        {PageConsoleLevel::Info, "from eval", 1, "", log::Level::Info, "[viewer-console] info: from eval"},
        {PageConsoleLevel::Warning, "pasted corvantis://10.0.0.2:1?fp=ab&token=T0K", 7,
         "http://127.0.0.1:5123/#desktop=ABCDEFGHIJKLMNOPQRSTUVWXYZ", log::Level::Warn,
         "[viewer-console] warn: pasted corvantis://[REDACTED] (#desktop=[REDACTED]:7)"},
    };
    for (const auto& c : cases) {
        const auto got = pageConsoleLine(c.level, c.message, c.line, c.source);
        EXPECT_EQ(got.level, c.want) << c.text;
        EXPECT_EQ(got.text, c.text);
    }
}

}  // namespace
}  // namespace corvantis::app
