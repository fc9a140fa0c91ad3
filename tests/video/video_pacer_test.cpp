#include <gtest/gtest.h>

#include <vector>

#include "video/video_pacer.hpp"

using namespace corvantis;
using namespace corvantis::video;
using namespace std::chrono_literals;
using Clock = pacerClock::Clock;

namespace {

// A clock that only moves when told to or when the pacer sleeps; it records every sleep.
class fakeClock final : public pacerClock {
public:
    Clock::time_point now() override { return t; }
    Status sleep(const Ctx& ctx, Clock::duration d) override {
        sleeps.push_back({packet, d});
        if (ctx->done()) return *ctx->err();
        t += d;
        return {};
    }
    struct Sleep {
        int packet;
        Clock::duration d;
        friend bool operator==(const Sleep&, const Sleep&) = default;
    };
    Clock::time_point t = Clock::time_point{} + 100h;
    int packet = 0;  // index of the packet being paced, for the record
    std::vector<Sleep> sleeps;
};

// Paces `n` packets sent back to back (no time passes except in sleeps); the last one carries the
// marker when `frameEnd` is set.
void frame(burstPacer& p, fakeClock& clock, const Ctx& ctx, int n, bool frameEnd = true) {
    for (int i = 1; i <= n; ++i) {
        clock.packet = i;
        ASSERT_TRUE(p.pace(ctx, frameEnd && i == n).ok());
    }
}

}  // namespace

TEST(PacerSettings, WiredTakesLargeBurstsOthersSmall) {
    auto wired = pacerSettingsFor("wired");
    EXPECT_EQ(wired.freeBurst, 120);
    EXPECT_EQ(wired.chunkSize, 32);
    EXPECT_EQ(wired.interval, 500us);
    for (const char* link : {"wifi", "virtual", "unknown", ""}) {
        auto s = pacerSettingsFor(link);
        EXPECT_EQ(s.freeBurst, 16) << link;
        EXPECT_EQ(s.chunkSize, 10) << link;
        EXPECT_EQ(s.interval, 1ms) << link;
    }
}

// A large frame sent back to back: the free burst leaves at once, then every chunk-th packet after
// it waits for the interval since the previous tick.
TEST(BurstPacer, LargeFramePausesAtEveryChunkAfterTheFreeBurst) {
    struct Case {
        const char* link;
        int packets;
        std::vector<int> pausedAt;
        Clock::duration each;
    };
    const Case cases[] = {
        {"wired", 120, {}, 500us},
        {"wired", 151, {}, 500us},
        {"wired", 152, {152}, 500us},
        {"wired", 250, {152, 184, 216, 248}, 500us},
        {"wifi", 16, {}, 1ms},
        {"wifi", 25, {}, 1ms},
        {"wifi", 50, {26, 36, 46}, 1ms},
        {"unknown", 26, {26}, 1ms},
    };
    auto ctx = Context::background();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " " + std::to_string(c.packets));
        fakeClock clock;
        burstPacer p(pacerSettingsFor(c.link), clock);
        frame(p, clock, ctx, c.packets);
        std::vector<fakeClock::Sleep> want;
        for (int at : c.pausedAt) want.push_back({at, c.each});
        EXPECT_EQ(clock.sleeps, want);
    }
}

// Time already spent since the last tick counts towards the interval: the pause is only the rest,
// and none at all when the interval has already passed.
TEST(BurstPacer, PauseIsOnlyTheRestOfTheInterval) {
    auto ctx = Context::background();
    fakeClock clock;
    burstPacer p(pacerSettingsFor("wifi"), clock);
    frame(p, clock, ctx, 25, false);
    clock.t += 300us;
    clock.packet = 26;
    ASSERT_TRUE(p.pace(ctx, false).ok());
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0].d, 700us);

    // 1.2 ms after that tick, the next pause point needs no sleep and restarts the interval there.
    for (int i = 27; i <= 35; ++i) ASSERT_TRUE(p.pace(ctx, false).ok());
    clock.t += 1200us;
    ASSERT_TRUE(p.pace(ctx, false).ok());  // packet 36
    EXPECT_EQ(clock.sleeps.size(), 1u);
    for (int i = 37; i <= 45; ++i) ASSERT_TRUE(p.pace(ctx, false).ok());
    clock.t += 100us;
    clock.packet = 46;
    ASSERT_TRUE(p.pace(ctx, false).ok());
    ASSERT_EQ(clock.sleeps.size(), 2u);
    EXPECT_EQ(clock.sleeps[1].d, 900us);
}

// A marker ends the burst: small frames back to back never pause, however many there are.
TEST(BurstPacer, MarkerEndsTheBurst) {
    auto ctx = Context::background();
    fakeClock clock;
    burstPacer p(pacerSettingsFor("wired"), clock);
    for (int f = 0; f < 10; ++f) frame(p, clock, ctx, 100);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(p.burstPkts(), 0);

    // Without markers the same packets form one burst and pause.
    fakeClock clock2;
    burstPacer p2(pacerSettingsFor("wired"), clock2);
    for (int f = 0; f < 2; ++f) frame(p2, clock2, ctx, 100, false);
    EXPECT_EQ(clock2.sleeps.size(), 2u);  // packets 152 and 184 of the run
}

// Packets more than 4 ms apart start a new burst even without a marker.
TEST(BurstPacer, QuietGapStartsANewBurst) {
    auto ctx = Context::background();
    fakeClock clock;
    burstPacer p(pacerSettingsFor("wifi"), clock);
    frame(p, clock, ctx, 20, false);
    EXPECT_EQ(p.burstPkts(), 20);
    clock.t += 4ms;
    ASSERT_TRUE(p.pace(ctx, false).ok());
    EXPECT_EQ(p.burstPkts(), 1);
    clock.t += 3999us;
    ASSERT_TRUE(p.pace(ctx, false).ok());
    EXPECT_EQ(p.burstPkts(), 2);
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST(BurstPacer, EndedContextAbandonsThePause) {
    auto ctx = Context::withCancel(Context::background());
    fakeClock clock;
    burstPacer p(pacerSettingsFor("wifi"), clock);
    frame(p, clock, ctx, 25, false);
    ctx->cancel();
    auto st = p.pace(ctx, false);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(errCanceled()));
}

// The real clock's sleep waits on the context: an ended context returns its error at once, a live
// one returns success after the pause.
TEST(SteadyPacerClock, SleepEndsWithTheContext) {
    auto& clock = steadyPacerClock();
    auto ended = Context::withCancel(Context::background());
    ended->cancel();
    auto st = clock.sleep(ended, 1h);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(errCanceled()));

    auto live = Context::background();
    auto before = clock.now();
    EXPECT_TRUE(clock.sleep(live, 200us).ok());
    EXPECT_GE(clock.now() - before, 200us);
}
