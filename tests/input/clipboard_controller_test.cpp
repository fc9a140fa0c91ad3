// The clipboard gestures of the input device over a recording injector and a stand-in clipboard:
// the modifier rules, the Ctrl+V / Ctrl+C chords, waiting for the copy to change the clipboard, and
// releasing what a failed chord pressed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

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

TEST(ClipboardController, NoClipboardMeansUnavailable) {
    auto native = std::make_shared<test::RecordingBackend::Shared>();
    Controller ctl(std::make_unique<test::RecordingBackend>(native));
    EXPECT_FALSE(ctl.ClipboardAvailable());
    EXPECT_EQ(ctl.ClipboardRead(Context::background()).error().text(), kErrNoClipboard);
    EXPECT_EQ(ctl.ClipboardPaste(Context::background(), "x").error().text(), kErrNoClipboard);
}
