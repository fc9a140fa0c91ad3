// The x probe on a private Xvfb, driven through the X11 injector: what XTest sends comes out as
// the probe's lines, and its stdin commands answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "input/backend.hpp"
#include "input/clipboard.hpp"
#include "input/keys.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"

using namespace corvantis;
using namespace corvantis::test;
using namespace std::chrono_literals;

TEST(XProbe, ReportsInjectedPointerAndKeysAndAnswersItsCommands) {
    auto x = XvfbServer::Start({.screen = "1280x720x24"});
    ASSERT_TRUE(x.ok()) << x.error().text();
    auto probe = Process::Spawn({.argv = {X_PROBE_PATH, "--display", (*x)->display(), "--fill", "3366cc"},
                                 .pipeStdin = true});
    ASSERT_TRUE(probe.ok()) << probe.error().text();
    Process& p = **probe;
    ASSERT_TRUE(p.waitForLine("^ready 1280 720$", 10s).ok()) << p.describe();

    auto backend = input::openNative((*x)->display());
    ASSERT_TRUE(backend.ok()) << backend.error().text();
    input::Backend& in = **backend;

    auto expectLine = [&](const std::string& re) {
        auto m = p.waitForLine(re, 5s);
        EXPECT_TRUE(m.ok()) << "no line " << re << "\n" << p.describe(30);
    };

    ASSERT_TRUE(in.move({0.25, 0.5}).ok());
    expectLine(R"(^motion 32\d 360$)");
    ASSERT_TRUE(in.button(0, true, input::Point{0.5, 0.5}).ok());
    ASSERT_TRUE(in.button(0, false, std::nullopt).ok());
    expectLine(R"(^button down 1 6[34]\d 36\d$)");
    expectLine(R"(^button up 1 6[34]\d 36\d$)");
    ASSERT_TRUE(in.button(2, true, std::nullopt).ok());
    ASSERT_TRUE(in.button(2, false, std::nullopt).ok());
    expectLine(R"(^button up 3 )");

    ASSERT_TRUE(in.wheel({.vertical = -120}).ok());  // one notch towards the user: button 5
    expectLine(R"(^button down 5 )");
    expectLine(R"(^button up 5 )");

    for (const char* code : {"KeyA", "ShiftLeft", "Enter"}) {
        ASSERT_TRUE(in.key(*input::lookupKey(code), true).ok()) << code;
        ASSERT_TRUE(in.key(*input::lookupKey(code), false).ok()) << code;
    }
    // Names come from the unshifted keysym, keycodes are evdev + 8.
    expectLine(R"(^key down 38 a$)");
    expectLine(R"(^key up 38 a$)");
    expectLine(R"(^key down 50 Shift_L$)");
    expectLine(R"(^key up 36 Return$)");

    // A held key auto-repeats as further presses only: the one "up" is the real release.
    std::size_t held = p.lines().size();
    ASSERT_TRUE(in.key(*input::lookupKey("KeyC"), true).ok());
    expectLine(R"(^key down 54 c$)");
    std::this_thread::sleep_for(1500ms);  // past the server's repeat delay
    ASSERT_TRUE(in.key(*input::lookupKey("KeyC"), false).ok());
    auto up = p.waitForLine(R"(^key up 54 c$)", 5s, held);
    ASSERT_TRUE(up.ok()) << p.describe();
    auto lines = p.lines();
    int downs = 0;
    for (std::size_t i = held; i < up->index; ++i) {
        if (lines[i] == "key down 54 c") ++downs;
    }
    EXPECT_GT(downs, 1) << "the server repeats a held key";
    EXPECT_EQ(std::count(lines.begin() + static_cast<long>(held), lines.end(), "key up 54 c"), 1) << p.describe(60);

    std::size_t from = p.lines().size();
    ASSERT_TRUE(p.writeStdin("pointer\n").ok());
    auto ptr = p.waitForLine(R"(^pointer (\d+) (\d+)$)", 5s, from);
    ASSERT_TRUE(ptr.ok()) << p.describe();
    EXPECT_NEAR(std::stoi(ptr->groups[1]), 640, 1);
    EXPECT_NEAR(std::stoi(ptr->groups[2]), 360, 1);
    ASSERT_TRUE(p.writeStdin("focus\n").ok());
    expectLine("^focused$");

    // Stdin's end is the normal way out.
    p.closeStdin();
    auto code = p.wait(5s);
    ASSERT_TRUE(code.ok()) << p.describe();
    EXPECT_EQ(*code, 0);
}

// The probe uses the CLIPBOARD like an application: it offers a text, reads the owner's text, and
// answers Ctrl+V by reading and Ctrl+C by taking the clipboard with its selection. Texts travel
// as hexadecimal UTF-8.
TEST(XProbe, UsesTheClipboardLikeAnApplication) {
    auto x = XvfbServer::Start({.screen = "640x480x24"});
    ASSERT_TRUE(x.ok()) << x.error().text();
    auto probe = Process::Spawn({.argv = {X_PROBE_PATH, "--display", (*x)->display()}, .pipeStdin = true});
    ASSERT_TRUE(probe.ok()) << probe.error().text();
    Process& p = **probe;
    ASSERT_TRUE(p.waitForLine("^ready 640 480$", 10s).ok()) << p.describe();
    auto ours = input::openClipboard((*x)->display());
    ASSERT_TRUE(ours.ok()) << ours.error().text();
    auto ctx = Context::withTimeout(Context::background(), 20s);
    auto ask = [&](const std::string& command, const std::string& re) {
        const std::size_t from = p.lines().size();
        EXPECT_TRUE(p.writeStdin(command + "\n").ok());
        auto m = p.waitForLine(re, 5s, from);
        EXPECT_TRUE(m.ok()) << command << "\n" << p.describe(20);
        return m.ok() ? m->groups.size() > 1 ? m->groups[1] : std::string("ok") : std::string("<none>");
    };
    // "中 😀" in UTF-8.
    const std::string text = "\xe4\xb8\xad \xf0\x9f\x98\x80";
    const std::string hex = "e4b8ad20f09f9880";

    EXPECT_EQ(ask("clipboard-get", "^clipboard-none$"), "ok") << "nobody owns the clipboard yet";
    ask("clipboard-set " + hex, "^owned$");
    auto read = (*ours)->read(ctx);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, text);
    ASSERT_TRUE((*ours)->write(ctx, "ab").ok());
    EXPECT_EQ(ask("clipboard-get", "^clipboard ([0-9a-f]*)$"), "6162");

    auto backend = input::openNative((*x)->display());
    ASSERT_TRUE(backend.ok()) << backend.error().text();
    auto chord = [&](const char* letter) {
        const std::pair<const char*, bool> steps[] = {{"ControlLeft", true}, {letter, true}, {letter, false}, {"ControlLeft", false}};
        for (const auto& [code, down] : steps) {
            ASSERT_TRUE((*backend)->key(*input::lookupKey(code), down).ok()) << code;
        }
    };
    std::size_t from = p.lines().size();
    chord("KeyV");
    auto pasted = p.waitForLine("^pasted ([0-9a-f]*)$", 5s, from);
    ASSERT_TRUE(pasted.ok()) << p.describe(20);
    EXPECT_EQ(pasted->groups[1], "6162");

    ask("select " + hex, "^selection$");
    auto before = (*ours)->sequence(ctx);
    ASSERT_TRUE(before.ok());
    from = p.lines().size();
    chord("KeyC");
    ASSERT_TRUE(p.waitForLine("^copied$", 5s, from).ok()) << p.describe(20);
    read = (*ours)->read(ctx);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, text);
    EXPECT_NE(*(*ours)->sequence(ctx), *before) << "the owner changed";
    // A plain "v" is no paste.
    from = p.lines().size();
    ASSERT_TRUE((*backend)->key(*input::lookupKey("KeyV"), true).ok());
    ASSERT_TRUE((*backend)->key(*input::lookupKey("KeyV"), false).ok());
    ASSERT_TRUE(p.waitForLine("^key up 55 v$", 5s, from).ok());
    auto lines = p.lines();
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<long>(from), lines.end(),
                            [](const std::string& l) { return l.starts_with("pasted"); }),
              0);
}

TEST(XProbe, EndsCleanlyOnSigterm) {
    auto x = XvfbServer::Start({.screen = "640x480x24"});
    ASSERT_TRUE(x.ok()) << x.error().text();
    auto probe = Process::Spawn({.argv = {X_PROBE_PATH}, .env = (*x)->env(), .pipeStdin = true});
    ASSERT_TRUE(probe.ok()) << probe.error().text();
    ASSERT_TRUE((*probe)->waitForLine("^ready 640 480$", 10s).ok()) << (*probe)->describe();
    ::kill((*probe)->pid(), SIGTERM);
    auto code = (*probe)->wait(5s);
    ASSERT_TRUE(code.ok()) << (*probe)->describe();
    EXPECT_EQ(*code, 0);
}

TEST(XProbe, BadArgumentsAndMissingDisplayAreErrors) {
    EXPECT_EQ(run({X_PROBE_PATH, "--fill", "12345"}, 10s).exitCode, 2);
    EXPECT_EQ(run({X_PROBE_PATH, "--bogus"}, 10s).exitCode, 2);
    auto r = run({X_PROBE_PATH, "--display", ":4999"}, 10s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("cannot open display \":4999\""), std::string::npos) << r.output;
}
