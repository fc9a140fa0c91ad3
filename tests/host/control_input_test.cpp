#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/control_fakes.hpp"
#include "host/control_input.hpp"
#include "input/recording_backend.hpp"

using namespace corvantis;
using namespace corvantis::host;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

namespace {

positionedEvent ev(std::string_view text) {
    auto r = decodeInputEvent(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
    return r ? *r : positionedEvent{};
}

positionedEvent pointerMove(double x, std::uint64_t seq, std::uint64_t afterControl) {
    return ev(fmt::format(R"({{"type":"move","x":{},"y":0.5,"seq":{},"afterControl":{}}})", x, seq,
                          afterControl));
}
positionedEvent controlButton(bool down, std::uint64_t seq) {
    return ev(fmt::format(R"({{"type":"button","x":0.5,"y":0.5,"button":0,"down":{},"seq":{}}})",
                          down, seq));
}
positionedEvent controlMove(double x, std::uint64_t seq) {
    return ev(fmt::format(R"({{"type":"move","x":{},"y":0.5,"seq":{}}})", x, seq));
}

class Ordering : public ::testing::Test {
protected:
    Ctx session = Context::withCancel(Context::background());
    test::RecordingDevice device;
    SessionInput in{session, device};
};

}  // namespace

TEST(DecodeInputEvent, ReadsTheWireMembers) {
    auto full = decodeInputEvent(
        R"({"type":"button","code":"KeyA","x":0.25,"y":1,"button":2,"deltaX":-3.5,"deltaY":7,)"
        R"("down":true,"seq":18446744073709551615,"afterControl":12,"extra":{"a":[1]}})");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->event.type, "button");
    EXPECT_EQ(full->event.code, "KeyA");
    EXPECT_TRUE(full->positioned);
    EXPECT_EQ(full->event.x, 0.25);
    EXPECT_EQ(full->event.y, 1.0);
    EXPECT_EQ(full->event.button, 2);
    EXPECT_EQ(full->event.deltaX, -3.5);
    EXPECT_EQ(full->event.deltaY, 7.0);
    EXPECT_TRUE(full->event.down);
    EXPECT_EQ(full->seq, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(full->afterControl, 12u);

    // Absent and null members take their zero value.
    for (const char* text : {R"({"type":"release"})",
                             R"({"type":"release","x":null,"y":null,"seq":null,"down":null,"code":null})"}) {
        auto r = decodeInputEvent(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->event.type, "release");
        EXPECT_FALSE(r->positioned);
        EXPECT_EQ(r->seq, 0u);
        EXPECT_FALSE(r->event.down);
        EXPECT_EQ(r->event.code, "");
    }

    // A position needs both coordinates.
    auto half = decodeInputEvent(R"({"type":"wheel","x":0.3,"deltaY":100})");
    ASSERT_TRUE(half);
    EXPECT_FALSE(half->positioned);
    EXPECT_EQ(half->event.x, 0.0);
    EXPECT_EQ(half->event.deltaY, 100.0);

    auto negButton = decodeInputEvent(R"({"type":"button","button":-1})");
    ASSERT_TRUE(negButton);  // the device refuses it, with its own text
    EXPECT_EQ(negButton->event.button, -1);
}

TEST(DecodeInputEvent, RefusesWrongTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":5})", R"(input event member "type" has the wrong type)"},
        {R"({"type":"key","code":65})", R"(input event member "code" has the wrong type)"},
        {R"({"type":"move","x":"0.5","y":0.5})", R"(input event member "x" has the wrong type)"},
        {R"({"type":"move","x":0.5,"y":true})", R"(input event member "y" has the wrong type)"},
        {R"({"type":"button","button":1.5})", R"(input event member "button" has the wrong type)"},
        {R"({"type":"button","button":1.0})", R"(input event member "button" has the wrong type)"},
        {R"({"type":"button","button":9223372036854775808})", R"(input event member "button" has the wrong type)"},
        {R"({"type":"key","down":"true"})", R"(input event member "down" has the wrong type)"},
        {R"({"type":"key","down":1})", R"(input event member "down" has the wrong type)"},
        {R"({"type":"move","seq":-1})", R"(input event member "seq" has the wrong type)"},
        {R"({"type":"move","seq":1.0})", R"(input event member "seq" has the wrong type)"},
        {R"({"type":"move","seq":18446744073709551616})", R"(input event member "seq" has the wrong type)"},
        {R"({"type":"move","afterControl":"3"})", R"(input event member "afterControl" has the wrong type)"},
        {R"({"type":"wheel","deltaX":[1]})", R"(input event member "deltaX" has the wrong type)"},
        {R"({"type":"wheel","deltaY":{}})", R"(input event member "deltaY" has the wrong type)"},
        {R"(["move"])", "input event is not a JSON object"},
        {R"("move")", "input event is not a JSON object"},
        {R"({"type":"move")", "input event is not valid JSON"},
        {"", "input event is not valid JSON"},
        {R"({"type":"move"} {})", "input event is not valid JSON"},
    };
    for (const auto& [text, want] : cases) {
        auto r = decodeInputEvent(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text(), want) << text;
    }
}

TEST_F(Ordering, StalePointerMovesAreDropped) {
    // Pointer moves 7, 5, 9 in that order: 5 is older than an applied position.
    in.handleInput(true, pointerMove(0.7, 7, 0));
    in.handleInput(true, pointerMove(0.5, 5, 0));
    in.handleInput(true, pointerMove(0.9, 9, 0));
    EXPECT_EQ(device.calls(), (Calls{"move 0.7 0.5", "move 0.9 0.5"}));
}

TEST_F(Ordering, APointerMoveWaitsForTheControlEventItFollowed) {
    // The move was sent after the button with seq 12 but arrived first.
    in.handleInput(true, pointerMove(0.3, 13, 12));
    EXPECT_TRUE(device.calls().empty());
    in.handleInput(false, controlButton(true, 12));
    EXPECT_EQ(device.calls(), (Calls{"button 0 true 0.5 0.5", "move 0.3 0.5"}));
}

TEST_F(Ordering, OfTwoHeldBackMovesOnlyTheNewerIsApplied) {
    in.handleInput(true, pointerMove(0.3, 13, 12));
    in.handleInput(true, pointerMove(0.4, 14, 12));
    in.handleInput(false, controlButton(true, 12));
    EXPECT_EQ(device.calls(), (Calls{"button 0 true 0.5 0.5", "move 0.4 0.5"}));

    // Arriving the other way round: the newer one is kept.
    in.handleInput(true, pointerMove(0.6, 21, 20));
    in.handleInput(true, pointerMove(0.5, 20, 20));
    in.handleInput(false, controlButton(false, 20));
    EXPECT_EQ(device.calls(), (Calls{"button 0 true 0.5 0.5", "move 0.4 0.5",
                                     "button 0 false 0.5 0.5", "move 0.6 0.5"}));
}

TEST_F(Ordering, ReleaseDiscardsAHeldBackMove) {
    in.handleInput(true, pointerMove(0.3, 13, 12));
    in.handleInput(false, ev(R"({"type":"release"})"));
    in.handleInput(false, controlButton(true, 12));
    EXPECT_EQ(device.calls(), (Calls{"release", "button 0 true 0.5 0.5"}));
}

TEST_F(Ordering, HeldBackMovesOlderThanWhatWasAppliedAreDropped) {
    in.handleInput(true, pointerMove(0.1, 4, 0));
    // Waits for control 10 but is older than the applied position 4: not even kept.
    in.handleInput(true, pointerMove(0.2, 3, 10));
    in.handleInput(false, controlButton(true, 10));
    // Kept, but the control event that frees it is newer than the move itself.
    in.handleInput(true, pointerMove(0.3, 13, 12));
    in.handleInput(false, controlButton(false, 14));
    EXPECT_EQ(device.calls(), (Calls{"move 0.1 0.5", "button 0 true 0.5 0.5", "button 0 false 0.5 0.5"}));
}

TEST_F(Ordering, ControlMovesObeyTheSameSequence) {
    in.handleInput(true, pointerMove(0.6, 6, 0));
    in.handleInput(false, controlMove(0.5, 5));  // stale, but it still counts as sent on control
    in.handleInput(true, pointerMove(0.7, 7, 5));
    in.handleInput(false, controlMove(0.8, 8));
    // A move with no number is never stale.
    in.handleInput(false, ev(R"({"type":"move","x":0.1,"y":0.1})"));
    EXPECT_EQ(device.calls(), (Calls{"move 0.6 0.5", "move 0.7 0.5", "move 0.8 0.5", "move 0.1 0.1"}));
}

TEST_F(Ordering, KeysDoNotMoveTheControlMark) {
    in.handleInput(false, ev(R"({"type":"key","code":"KeyA","down":true,"seq":50})"));
    in.handleInput(true, pointerMove(0.2, 2, 1));  // waits for control 1: keys carry no number
    in.handleInput(false, ev(R"({"type":"wheel","deltaY":100})"));  // a plain wheel has none either
    EXPECT_EQ(device.calls(), (Calls{"key KeyA true", "wheel 0 100"}));
    in.handleInput(false, ev(R"({"type":"wheel","deltaY":100,"x":0.9,"y":0.9,"seq":1})"));
    EXPECT_EQ(device.calls(), (Calls{"key KeyA true", "wheel 0 100", "move 0.9 0.9", "wheel 0 100",
                                     "move 0.2 0.5"}));
}

TEST_F(Ordering, APositionedWheelIsNotAppliedWhereThePointerCouldNotGo) {
    device.refuseType = "move";
    test::LogCapture logs;
    in.handleInput(false, ev(R"({"type":"wheel","deltaY":100,"x":0.9,"y":0.9,"seq":1})"));
    in.handleInput(false, ev(R"({"type":"wheel","deltaY":100,"x":0.9,"y":0.9,"seq":2})"));
    EXPECT_EQ(device.calls(), (Calls{"move 0.9 0.9", "move 0.9 0.9"}));
    EXPECT_EQ(logs.matching("键鼠输入失败").size(), 1u);
    EXPECT_EQ(logs.matching("msg=\"键鼠输入失败: refused move\"").size(), 1u);
}

TEST_F(Ordering, OnlyTheFirstFailureOfASessionIsLogged) {
    input::Controller real(std::make_unique<test::RecordingBackend>(
        std::make_shared<test::RecordingBackend::Shared>()));
    SessionInput withDevice(session, real);
    test::LogCapture logs;
    withDevice.handleInput(false, ev(R"({"type":"move","x":1.5,"y":0.5,"seq":1})"));
    withDevice.handleInput(false, ev(R"({"type":"button","button":7,"x":0.5,"y":0.5,"seq":2})"));
    withDevice.handleInput(false, ev(R"({"type":"fly"})"));
    const auto lines = logs.matching("键鼠输入失败");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("msg=\"键鼠输入失败: pointer coordinates must be between 0 and 1\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];

    // Another session logs its own first failure.
    SessionInput next(Context::withCancel(Context::background()), real);
    next.handleInput(false, ev(R"({"type":"fly"})"));
    EXPECT_EQ(logs.matching("键鼠输入失败").size(), 2u);
}

TEST_F(Ordering, EventsAfterTheSessionEndedAreDropped) {
    session->cancel();
    in.handleInput(false, controlButton(true, 1));
    in.handleInput(true, pointerMove(0.5, 2, 0));
    EXPECT_TRUE(device.calls().empty());
}

TEST_F(Ordering, PointerMovesAreShedWhileAControlEventIsBeingApplied) {
    device.holdNext("button");
    auto control = std::async(std::launch::async, [&] { in.handleInput(false, controlButton(true, 1)); });
    device.waitUntilHolding();

    auto pointer = std::async(std::launch::async, [&] { in.handleInput(true, pointerMove(0.2, 2, 1)); });
    // A pointer move never waits for the lock; if it did, this would time out.
    const bool returned = pointer.wait_for(20s) == std::future_status::ready;
    device.letGo();
    control.get();
    ASSERT_TRUE(returned) << "a pointer move waited for the control event";
    pointer.get();
    EXPECT_EQ(device.calls(), (Calls{"button 0 true 0.5 0.5"}));
}

TEST_F(Ordering, TeardownReleaseWaitsForTheEventBeingApplied) {
    device.holdNext("button");
    auto control = std::async(std::launch::async, [&] { in.handleInput(false, controlButton(true, 1)); });
    device.waitUntilHolding();
    auto teardown = std::async(std::launch::async, [&] { in.releaseAll(); });
    // Give the teardown thread its chance to run ahead; it must not.
    EXPECT_EQ(teardown.wait_for(200ms), std::future_status::timeout);
    device.letGo();
    control.get();
    teardown.get();
    EXPECT_EQ(device.calls(), (Calls{"button 0 true 0.5 0.5", "releaseAll"}));
    EXPECT_FALSE(device.overlapped.load());
}
