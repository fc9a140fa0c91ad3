#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "input/controller.hpp"
#include "input/recording_backend.hpp"

using namespace corvantis;
using namespace corvantis::input;
using Calls = std::vector<std::string>;

namespace {

Event key(std::string code, bool down) { return Event{.type = "key", .code = std::move(code), .down = down}; }
Event button(std::int64_t b, bool down, double x = 0.5, double y = 0.5) {
    return Event{.type = "button", .x = x, .y = y, .button = b, .down = down};
}
Event move(double x, double y) { return Event{.type = "move", .x = x, .y = y}; }
Event wheel(double dx, double dy) { return Event{.type = "wheel", .deltaX = dx, .deltaY = dy}; }

class ControllerTest : public ::testing::Test {
protected:
    std::shared_ptr<test::RecordingBackend::Shared> native =
        std::make_shared<test::RecordingBackend::Shared>();
    Controller ctl{std::make_unique<test::RecordingBackend>(native)};

    Calls takeCalls() {
        std::lock_guard lock(native->mu);
        return std::exchange(native->calls, {});
    }
    void refuse(std::initializer_list<bool> plan) {
        std::lock_guard lock(native->mu);
        native->failNext.assign(plan.begin(), plan.end());
    }
};

}  // namespace

TEST_F(ControllerTest, KeyReleaseOfAKeyNeverPressedSendsNothing) {
    ASSERT_TRUE(ctl.Apply(key("KeyA", false)));
    // Even a code the table lacks: nothing is held, so there is nothing to send.
    ASSERT_TRUE(ctl.Apply(key("AudioVolumeUp", false)));
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(ControllerTest, RepeatedPressesAreSentAndOneReleaseEmptiesTheSet) {
    ASSERT_TRUE(ctl.Apply(key("KeyA", true)));
    ASSERT_TRUE(ctl.Apply(key("KeyA", true)));
    EXPECT_EQ(ctl.heldKeys(), (std::vector<std::string>{"KeyA"}));
    ASSERT_TRUE(ctl.Apply(key("KeyA", false)));
    EXPECT_EQ(takeCalls(), (Calls{"key KeyA down", "key KeyA down", "key KeyA up"}));
    EXPECT_TRUE(ctl.heldKeys().empty());
    ASSERT_TRUE(ctl.Apply(key("KeyA", false)));
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(ControllerTest, ButtonMovesThereAndRepeatsOfTheSameStateSendNothing) {
    ASSERT_TRUE(ctl.Apply(button(1, true)));
    ASSERT_TRUE(ctl.Apply(button(1, true, 0.1, 0.1)));
    EXPECT_EQ(ctl.heldButtons(), (std::array<bool, 3>{false, true, false}));
    ASSERT_TRUE(ctl.Apply(button(1, false, 0.25, 0.75)));
    ASSERT_TRUE(ctl.Apply(button(1, false)));
    EXPECT_EQ(takeCalls(), (Calls{"button 1 down at 0.5 0.5", "button 1 up at 0.25 0.75"}));
}

TEST_F(ControllerTest, MoveIsOneAbsoluteMoveAlsoWhileAButtonIsHeld) {
    ASSERT_TRUE(ctl.Apply(move(0, 1)));
    ASSERT_TRUE(ctl.Apply(button(0, true)));
    ASSERT_TRUE(ctl.Apply(move(0.75, 0.25)));
    EXPECT_EQ(takeCalls(), (Calls{"move 0 1", "button 0 down at 0.5 0.5", "move 0.75 0.25"}));
}

TEST_F(ControllerTest, InvalidEventsFailWithTheirTextAndChangeNothing) {
    ASSERT_TRUE(ctl.Apply(key("ShiftLeft", true)));
    ASSERT_TRUE(ctl.Apply(button(2, true)));
    ASSERT_TRUE(ctl.Apply(wheel(0, 0.5)));
    takeCalls();
    const auto heldBefore = ctl.heldKeys();
    const auto remBefore = ctl.wheelRemainder();

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<Event, std::string> cases[] = {
        {move(1.5, 0.5), "pointer coordinates must be between 0 and 1"},
        {move(0.5, -0.0001), "pointer coordinates must be between 0 and 1"},
        {move(nan, 0.5), "pointer coordinates must be between 0 and 1"},
        {move(0.5, inf), "pointer coordinates must be between 0 and 1"},
        {button(3, true), "unsupported mouse button"},
        {button(-1, true), "unsupported mouse button"},
        {button(std::numeric_limits<std::int64_t>::max(), true), "unsupported mouse button"},
        {button(2, false, 1.01, 0), "pointer coordinates must be between 0 and 1"},
        {button(0, true, 0, nan), "pointer coordinates must be between 0 and 1"},
        {wheel(0, 10000.5), "wheel delta is outside the supported range"},
        {wheel(-10001, 0), "wheel delta is outside the supported range"},
        {wheel(nan, 0), "wheel delta is outside the supported range"},
        {wheel(0, -inf), "wheel delta is outside the supported range"},
        {key("AudioVolumeUp", true), "unsupported Windows key \"AudioVolumeUp\""},
        {key("Key\"A\n", true), "unsupported Windows key \"Key\\\"A\\n\""},
        {Event{.type = "jump"}, "unknown input type \"jump\""},
        {Event{.type = ""}, "unknown input type \"\""},
        {Event{.type = "Move"}, "unknown input type \"Move\""},
    };
    for (const auto& [ev, text] : cases) {
        auto st = ctl.Apply(ev);
        ASSERT_FALSE(st) << text;
        EXPECT_EQ(st.error().text(), text);
    }
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_EQ(ctl.heldKeys(), heldBefore);
    EXPECT_EQ(ctl.heldButtons(), (std::array<bool, 3>{false, false, true}));
    EXPECT_EQ(ctl.wheelRemainder().y, remBefore.y);

    // The edges themselves are valid.
    ASSERT_TRUE(ctl.Apply(move(0, 0)));
    ASSERT_TRUE(ctl.Apply(move(1, 1)));
    ASSERT_TRUE(ctl.Apply(wheel(-10000, 10000)));
}

TEST_F(ControllerTest, WheelCarriesFractionsBetweenEvents) {
    ASSERT_TRUE(ctl.Apply(wheel(0, 50)));
    ASSERT_TRUE(ctl.Apply(wheel(0, 50)));
    ASSERT_TRUE(ctl.Apply(wheel(0, 0.5)));   // -0.6: nothing to send
    ASSERT_TRUE(ctl.Apply(wheel(0, 0.5)));   // -1.2: one unit
    ASSERT_TRUE(ctl.Apply(wheel(-100, 0)));
    EXPECT_EQ(takeCalls(), (Calls{"wheel -60 0", "wheel -60 0", "wheel -1 0", "wheel 0 -120"}));
    EXPECT_NEAR(ctl.wheelRemainder().y, -0.2, 1e-12);
}

TEST_F(ControllerTest, ReleaseAllLiftsEverythingHeldWithoutMoving) {
    ASSERT_TRUE(ctl.Apply(button(0, true)));
    ASSERT_TRUE(ctl.Apply(key("ShiftLeft", true)));
    ASSERT_TRUE(ctl.Apply(wheel(0, 0.5)));
    takeCalls();

    ctl.ReleaseAll();
    EXPECT_EQ(takeCalls(), (Calls{"button 0 up", "key ShiftLeft up"}));
    EXPECT_TRUE(ctl.heldKeys().empty());
    EXPECT_EQ(ctl.heldButtons(), (std::array<bool, 3>{}));
    EXPECT_EQ(ctl.wheelRemainder().y, 0);
    EXPECT_EQ(native->resets, 1);

    // Nothing held any more: a second release sends nothing.
    ctl.ReleaseAll();
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(ControllerTest, ReleaseEventReportsEveryFailureAndKeepsWhatStayedHeld) {
    ASSERT_TRUE(ctl.Apply(button(0, true)));
    ASSERT_TRUE(ctl.Apply(button(2, true)));
    ASSERT_TRUE(ctl.Apply(key("AltLeft", true)));
    ASSERT_TRUE(ctl.Apply(key("KeyQ", true)));
    takeCalls();

    // Left up refused, right up accepted, AltLeft up refused, KeyQ up accepted.
    refuse({true, false, true, false});
    auto st = ctl.Apply(Event{.type = "release"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "refused: button 0 up\nrefused: key AltLeft up");
    EXPECT_EQ(ctl.heldButtons(), (std::array<bool, 3>{true, false, false}));
    EXPECT_EQ(ctl.heldKeys(), (std::vector<std::string>{"AltLeft"}));

    // The next release tries the rest again.
    ctl.ReleaseAll();
    EXPECT_EQ(takeCalls(), (Calls{"button 2 up", "key KeyQ up", "button 0 up", "key AltLeft up"}));
    EXPECT_TRUE(ctl.heldKeys().empty());
    EXPECT_EQ(ctl.heldButtons(), (std::array<bool, 3>{}));
}

TEST_F(ControllerTest, RefusedPressesAreNotRecordedAsHeld) {
    refuse({true, true});
    EXPECT_FALSE(ctl.Apply(key("KeyB", true)));
    EXPECT_FALSE(ctl.Apply(button(0, true)));
    EXPECT_TRUE(ctl.heldKeys().empty());
    EXPECT_EQ(ctl.heldButtons(), (std::array<bool, 3>{}));
    // So their releases send nothing, and a later press is sent again.
    ASSERT_TRUE(ctl.Apply(key("KeyB", false)));
    ASSERT_TRUE(ctl.Apply(button(0, false)));
    EXPECT_TRUE(takeCalls().empty());
    ASSERT_TRUE(ctl.Apply(button(0, true)));
    EXPECT_EQ(takeCalls(), (Calls{"button 0 down at 0.5 0.5"}));

    // A refused release keeps the button held.
    refuse({true});
    EXPECT_FALSE(ctl.Apply(button(0, false)));
    EXPECT_EQ(ctl.heldButtons(), (std::array<bool, 3>{true, false, false}));
}

TEST_F(ControllerTest, ClipboardAvailabilityComesFromTheNativeSide) {
    EXPECT_FALSE(ctl.ClipboardAvailable());
    native->clipboard = true;
    EXPECT_TRUE(ctl.ClipboardAvailable());
}

TEST_F(ControllerTest, InjectionIsSerialised) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 2000; ++i) {
                (void)ctl.Apply(move((i % 100) / 100.0, 0.5));
                (void)ctl.Apply(key(t % 2 ? "KeyA" : "KeyB", i % 2 == 0));
                if (i % 50 == 0) ctl.ReleaseAll();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(native->overlapped.load());
}
