// The clipboard gestures of the input device over a recording injector and a stand-in clipboard:
// the modifier rules, the Ctrl+V / Ctrl+C chords, waiting for the copy to change the clipboard (with
// the viewer's input going on meanwhile), and releasing what a failed chord pressed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "input/controller.hpp"
#include "input/recording_backend.hpp"

using namespace corvantis;
using namespace corvantis::input;
using namespace std::chrono_literals;

namespace {

using Calls = std::vector<std::string>;

// Holds one text; an application "copies" when it sees Ctrl+C: the test says so by `onCopy`.
class FakeClipboard final : public Clipboard {
public:
    std::mutex mu;
    std::string text;
    std::uint64_t changes = 0;
    std::atomic<int> writes{0};

    Result<std::uint64_t> sequence(const Ctx&) override {
        std::lock_guard lk(mu);
        return changes;
    }
    Result<std::string> read(const Ctx&) override {
        std::lock_guard lk(mu);
        return text;
    }
    Status write(const Ctx&, std::string_view t) override {
        std::lock_guard lk(mu);
        text = std::string(t);
        ++changes;
        ++writes;
        return {};
    }
    void copiedByApp(std::string t) {
        std::lock_guard lk(mu);
        text = std::move(t);
        ++changes;
    }
};

Event key(std::string code, bool down) { return Event{.type = "key", .code = std::move(code), .down = down}; }

class ClipboardControllerTest : public ::testing::Test {
protected:
    std::shared_ptr<test::RecordingBackend::Shared> native = std::make_shared<test::RecordingBackend::Shared>();
    FakeClipboard* clip = nullptr;
    std::unique_ptr<Controller> ctl;
    Ctx ctx = Context::background();

    void SetUp() override {
        auto c = std::make_unique<FakeClipboard>();
        clip = c.get();
        ctl = std::make_unique<Controller>(std::make_unique<test::RecordingBackend>(native), std::move(c));
    }
    Calls takeCalls() {
        std::lock_guard lock(native->mu);
        return std::exchange(native->calls, {});
    }
};

}  // namespace

TEST_F(ClipboardControllerTest, PasteWritesThenPressesCtrlV) {
    EXPECT_TRUE(ctl->ClipboardAvailable());
    ASSERT_TRUE(ctl->ClipboardPaste(ctx, "中文 😀\r\nx").ok());
    EXPECT_EQ(clip->text, "中文 😀\nx");
    EXPECT_EQ(takeCalls(), (Calls{"key ControlLeft down", "key KeyV down", "key KeyV up", "key ControlLeft up"}));

    // With the viewer's Ctrl already down only the letter is pressed.
    ASSERT_TRUE(ctl->Apply(key("ControlRight", true)).ok());
    takeCalls();
    ASSERT_TRUE(ctl->ClipboardPaste(ctx, "").ok());
    EXPECT_EQ(takeCalls(), (Calls{"key KeyV down", "key KeyV up"}));
}

TEST_F(ClipboardControllerTest, HeldModifiersAndBadTextRefuseBeforeAnything) {
    struct Case {
        std::string held;
        std::string_view error;
    };
    for (const auto& c : std::vector<Case>{{"ShiftLeft", kErrClipboardModifier}, {"AltRight", kErrClipboardModifier},
                                           {"MetaLeft", kErrClipboardModifier}, {"KeyV", kErrClipboardLetter}}) {
        ASSERT_TRUE(ctl->Apply(key(c.held, true)).ok());
        takeCalls();
        auto st = ctl->ClipboardPaste(ctx, "x");
        ASSERT_FALSE(st) << c.held;
        EXPECT_EQ(st.error().text(), c.error) << c.held;
        ASSERT_TRUE(ctl->Apply(key(c.held, false)).ok());
        EXPECT_EQ(takeCalls(), (Calls{"key " + c.held + " up"}));
    }
    EXPECT_EQ(ctl->ClipboardPaste(ctx, std::string(kClipboardTextLimit + 1, 'x')).error().text(), kClipboardTooLongText);
    EXPECT_EQ(ctl->ClipboardPaste(ctx, std::string("a\0b", 3)).error().text(), kClipboardInvalidText);
    EXPECT_EQ(clip->writes, 0);
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(ClipboardControllerTest, AFailedChordReleasesWhatItPressed) {
    {
        std::lock_guard lock(native->mu);
        native->failNext.assign({false, false, true});  // Ctrl down, V down, V up refused
    }
    EXPECT_FALSE(ctl->ClipboardPaste(ctx, "x").ok());
    EXPECT_EQ(takeCalls(), (Calls{"key ControlLeft down", "key KeyV down", "key KeyV up", "key ControlLeft up"}));
}

TEST_F(ClipboardControllerTest, CopyWaitsForTheApplicationToChangeTheClipboard) {
    clip->copiedByApp("old");
    // The application takes the selection a moment after Ctrl+C.
    std::thread app([&] {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(native->mu);
                if (std::find(native->calls.begin(), native->calls.end(), "key KeyC down") != native->calls.end()) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(50ms);
        clip->copiedByApp("复制的文字");
    });
    auto got = ctl->ClipboardCopy(ctx);
    app.join();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "复制的文字");
    EXPECT_EQ(takeCalls(), (Calls{"key ControlLeft down", "key KeyC down", "key KeyC up", "key ControlLeft up"}));

    // Nothing changes the clipboard: the caller's deadline ends the wait.
    auto limited = Context::withTimeout(ctx, 200ms);
    auto none = ctl->ClipboardCopy(limited);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(errDeadlineExceeded()));
}

TEST_F(ClipboardControllerTest, InputGoesOnWhileACopyWaitsForTheApplication) {
    clip->copiedByApp("old");
    // This application answers Ctrl+C only after the viewer's pointer and a key went through: a
    // copy that kept the input lock while it waits would keep them out until its deadline.
    std::atomic<bool> moved{false};
    std::thread viewer([&] {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(native->mu);
                if (std::find(native->calls.begin(), native->calls.end(), "key ControlLeft up") != native->calls.end()) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(ctl->Apply(Event{.type = "move", .x = 0.25, .y = 0.75}).ok());
        ASSERT_TRUE(ctl->Apply(key("KeyA", true)).ok());
        ASSERT_TRUE(ctl->Apply(key("KeyA", false)).ok());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
        moved = true;
        clip->copiedByApp("after the input");
    });
    auto got = ctl->ClipboardCopyAny(Context::withTimeout(ctx, 900ms));
    viewer.join();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(moved);
    EXPECT_EQ(got->text, "after the input");
    const Calls calls = takeCalls();
    ASSERT_EQ(calls.size(), 7U);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 4),
              (Calls{"key ControlLeft down", "key KeyC down", "key KeyC up", "key ControlLeft up"}));
    EXPECT_EQ(calls[4], "move 0.25 0.75");
    EXPECT_EQ(calls[5], "key KeyA down");
    EXPECT_EQ(calls[6], "key KeyA up");
}

TEST_F(ClipboardControllerTest, ACopyTheApplicationIgnoresFailsAfterOneSecond) {
    clip->copiedByApp("old");
    const auto t0 = std::chrono::steady_clock::now();
    auto got = ctl->ClipboardCopyAny(Context::withTimeout(ctx, 5s));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), kErrClipboardNotCopied);
    EXPECT_GE(took, kCopyWait);
    EXPECT_LT(took, 3s);
    // The keys came up again and the slot is free: the next copy runs.
    EXPECT_EQ(takeCalls(), (Calls{"key ControlLeft down", "key KeyC down", "key KeyC up", "key ControlLeft up"}));
    EXPECT_TRUE(ctl->ClipboardRead(ctx));
}

TEST(ClipboardController, NoClipboardMeansUnavailable) {
    auto native = std::make_shared<test::RecordingBackend::Shared>();
    Controller ctl(std::make_unique<test::RecordingBackend>(native));
    EXPECT_FALSE(ctl.ClipboardAvailable());
    EXPECT_EQ(ctl.ClipboardRead(Context::background()).error().text(), kErrNoClipboard);
    EXPECT_EQ(ctl.ClipboardPaste(Context::background(), "x").error().text(), kErrNoClipboard);
}

// File lists: what may be written, how paths travel as URIs and back, and which entries count as
// files when a list is read.
TEST(ClipboardFiles, WritingRulesCleanThePaths) {
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back("/tmp/f" + std::to_string(i));
    auto ok = encodeClipboardFiles(twenty);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->size(), 20u);
    auto many = twenty;
    many.push_back("/tmp/f20");
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, {}, "没有可写入剪贴板的文件"},
        {many, {}, "一次最多跨设备粘贴 20 个文件"},
        {{"relative/a.txt"}, {}, "剪贴板文件路径无效"},
        {{""}, {}, "剪贴板文件路径无效"},
        {{"/a/b/../c.txt", "/x//y/./z/"}, {"/a/c.txt", "/x/y/z"}, ""},
        {{"/../etc"}, {"/etc"}, ""},
    };
    for (const auto& c : cases) {
        auto r = encodeClipboardFiles(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.out);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(ClipboardFiles, UriListsEscapeAndParse) {
    const std::vector<std::string> paths = {"/tmp/a b/中.txt", "/x/100%.bin", "/e/😀#?;.txt"};
    const std::string list = fileUriList(paths);
    EXPECT_EQ(list.substr(0, list.find('\n') + 1), "file:///tmp/a%20b/%E4%B8%AD.txt\r\n");
    EXPECT_EQ(parseFileUriList(list), paths);
    // Comments, other schemes and hosts, bad escapes and blank lines are skipped; LF line ends and
    // a last line without one are read; "localhost" is this host.
    const std::string mixed =
        "# a comment\nhttp://host/x\nfile://other/y\nfile:///bad%zz\n\nfile://localhost/l%41\nfile:///last";
    EXPECT_EQ(parseFileUriList(mixed), (std::vector<std::string>{"/lA", "/last"}));
    EXPECT_TRUE(parseFileUriList("").empty());
}

TEST(ClipboardFiles, ReadingKeepsRegularFilesOnly) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("corvantis-clipfiles-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "folder");
    std::vector<std::string> files;
    for (int i = 0; i < 21; ++i) {
        files.push_back((dir / ("f" + std::to_string(i))).string());
        std::ofstream(files.back()) << i;
    }
    const std::string folder = (dir / "folder").string();
    const std::string missing = (dir / "missing").string();

    auto kept = clipboardRegularFiles({folder, files[0], missing, files[1]});
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, (std::vector<std::string>{files[0], files[1]}));
    EXPECT_EQ(clipboardRegularFiles({folder, missing}).error().text(), kClipboardFolderText);
    EXPECT_EQ(clipboardRegularFiles({missing}).error().text(), kClipboardNoFilesText);
    EXPECT_EQ(clipboardRegularFiles(files).error().text(), "一次最多跨设备粘贴 20 个文件");
    files.pop_back();
    EXPECT_EQ(clipboardRegularFiles(files)->size(), 20u);
    std::filesystem::remove_all(dir);
}
