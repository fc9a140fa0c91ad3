#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video/quality.hpp"

using namespace corvantis::video;
using namespace std::chrono_literals;

namespace {

// A window of a healthy 1080p60 stream at 10 Mbit/s: full (not sparse), no loss, short RTT.
qualitySample healthy() {
    qualitySample s;
    s.loss = 0;
    s.packets = 1800;
    s.kbps = 9500;
    s.configuredKbps = 10000;
    s.fps = 60;
    s.configuredFps = 60;
    s.rttMs = 3;
    s.decodeMs = 4;
    return s;
}

qualitySample lossy(double loss) {
    auto s = healthy();
    s.loss = loss;
    return s;
}

// Drives one controller with a window every 2 seconds, starting when its warm-up has ended.
class ControllerFixture : public ::testing::Test {
protected:
    adaptDecision feed(qualitySample s) {
        t += 2s;
        s.time = t;
        return observeSample(ctl, s);
    }
    // Feeds `s` until a window changes something or `limit` windows passed; returns the decision
    // and leaves `t` at its time.
    adaptDecision feedUntilChange(const qualitySample& s, int limit) {
        for (int i = 0; i < limit; ++i) {
            auto d = feed(s);
            if (d.changed) return d;
        }
        return {};
    }
    qualityClock::time_point t0 = qualityClock::time_point{} + 1000h;
    bitrateController ctl = bitrateController::fresh(t0);
    qualityClock::time_point t = t0 + 4s;  // the first window lands at t0 + 6 s, past the warm-up
};

}  // namespace

TEST(BitrateController, FreshHasLevelsZeroAndFiveSecondsOfWarmUp) {
    auto t0 = qualityClock::time_point{} + 5h;
    auto c = bitrateController::fresh(t0);
    EXPECT_EQ(c.level, 0);
    EXPECT_EQ(c.perfLevel, 0);
    EXPECT_EQ(c.warmupEnd, t0 + 5s);
    EXPECT_EQ(c.lastChange, t0);
    EXPECT_EQ(c.cleanSince, t0);
    EXPECT_EQ(c.perfCleanSince, t0);
}

TEST_F(ControllerFixture, NothingHappensDuringWarmUp) {
    t = t0;
    auto s = lossy(0.5);
    s.time = t0 + 4999ms;
    auto before = ctl;
    auto d = observeSample(ctl, s);
    EXPECT_FALSE(d.changed);
    EXPECT_EQ(ctl.badWindows, before.badWindows) << "warm-up windows do not even count";
    EXPECT_EQ(ctl.cleanSince, before.cleanSince);
    s.time = t0 + 5s;
    d = observeSample(ctl, s);
    EXPECT_TRUE(d.changed) << "severe loss right after warm-up raises the level";
    EXPECT_EQ(d.level, 1);
}

TEST_F(ControllerFixture, OneBadWindowIsToleratedTwoRaiseTheLevel) {
    auto d = feed(lossy(0.05));
    EXPECT_FALSE(d.changed);
    EXPECT_EQ(ctl.badWindows, 1);
    d = feed(lossy(0.05));
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(d.level, 1);
    EXPECT_EQ(d.perfLevel, 0);
    EXPECT_EQ(d.reason, "丢包 5.0% RTT=3ms 卡顿=false");
    EXPECT_EQ(ctl.badWindows, 0);
    EXPECT_EQ(ctl.lastChange, t);
    EXPECT_EQ(ctl.cleanSince, t);
    EXPECT_EQ(ctl.warmupEnd, t + 6s);
}

TEST_F(ControllerFixture, BadWindowsMustBeConsecutive) {
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(feed(lossy(0.06)).changed);
        EXPECT_FALSE(feed(healthy()).changed);
    }
    EXPECT_EQ(ctl.level, 0);
}

// Which windows are bad, severe, or neither, sparse or full. Each row feeds the window twice into a
// fresh controller: `afterOne` says whether the first already raised the level (severe), `afterTwo`
// whether two in a row did (bad).
TEST(ObserveSample, BadAndSevereWindows) {
    struct Case {
        const char* name;
        double loss;
        std::uint64_t packets;
        double kbps;
        int configuredKbps;
        int rtt;
        bool freezesRose;
        bool afterOne, afterTwo;
    };
    const Case cases[] = {
        // Full windows.
        {"clean", 0, 1800, 9500, 10000, 3, false, false, false},
        {"loss just under 4%", 0.0399, 1800, 9500, 10000, 3, false, false, false},
        {"loss 4%", 0.04, 1800, 9500, 10000, 3, false, false, true},
        {"loss 12% with 220 packets is severe", 0.12, 220, 9500, 10000, 3, false, true, true},
        {"loss 12% with 219 packets is not severe", 0.12, 219, 9500, 10000, 3, false, false, true},
        {"loss 11.9% is not severe", 0.119, 1800, 9500, 10000, 3, false, false, true},
        {"RTT 65", 0, 1800, 9500, 10000, 65, false, false, true},
        {"RTT 64", 0, 1800, 9500, 10000, 64, false, false, false},
        {"freezes with 2% loss", 0.02, 1800, 9500, 10000, 3, true, false, true},
        {"freezes with 1.9% loss", 0.019, 1800, 9500, 10000, 3, true, false, false},
        {"2% loss without freezes", 0.02, 1800, 9500, 10000, 3, false, false, false},
        {"no bytes counted is not sparse", 0.05, 200, 0, 10000, 3, false, false, true},
        // Sparse: few packets.
        {"sparse 20% loss", 0.2, 150, 2000, 10000, 3, false, false, false},
        {"sparse 25% loss with 80 packets", 0.25, 80, 2000, 10000, 3, false, false, true},
        {"sparse 25% loss with 79 packets", 0.25, 79, 2000, 10000, 3, false, false, false},
        {"sparse RTT 100 with 60 packets", 0, 60, 2000, 10000, 100, false, false, true},
        {"sparse RTT 99", 0, 170, 2000, 10000, 99, false, false, false},
        {"sparse RTT 100 with 59 packets", 0, 59, 2000, 10000, 100, false, false, false},
        {"sparse severe", 0.35, 120, 2000, 10000, 3, false, true, true},
        {"sparse 35% with 119 packets", 0.35, 119, 2000, 10000, 3, false, false, true},
        // Sparse: little traffic for the configured rate.
        {"under 800 kbps", 0.05, 1000, 799, 2500, 3, false, false, false},
        {"under a quarter of the configured rate", 0.05, 1000, 3499, 14000, 3, false, false, false},
        {"a quarter of the configured rate is full", 0.05, 1000, 3500, 14000, 3, false, false, true},
        {"freezes do not count in a sparse window", 0.05, 150, 2000, 10000, 3, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t0 = qualityClock::time_point{} + 1000h;
        auto ctl = bitrateController::fresh(t0);
        qualitySample s = healthy();
        s.loss = c.loss;
        s.packets = c.packets;
        s.kbps = c.kbps;
        s.configuredKbps = c.configuredKbps;
        s.rttMs = c.rtt;
        s.freezesRose = c.freezesRose;
        s.time = t0 + 6s;
        auto one = observeSample(ctl, s);
        EXPECT_EQ(one.changed, c.afterOne);
        if (one.changed) continue;
        s.time = t0 + 8s;
        EXPECT_EQ(observeSample(ctl, s).changed, c.afterTwo);
    }
}

TEST_F(ControllerFixture, ReasonNamesHighLatencyOnlyWithoutLoss) {
    auto s = healthy();
    s.rttMs = 80;
    auto d = feedUntilChange(s, 2);
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(d.reason, "局域网延迟过高 RTT=80ms");

    t += 6s;
    s.loss = 0.05;
    s.freezesRose = true;
    d = feedUntilChange(s, 2);
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(d.reason, "丢包 5.0% RTT=80ms 卡顿=true");
    EXPECT_EQ(d.level, 2);

    t += 6s;
    auto severe = lossy(0.5);
    severe.rttMs = -1;
    d = feed(severe);
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(d.reason, "丢包 50.0% RTT=0ms 卡顿=false") << "an unmeasured RTT shows as 0";
}

TEST_F(ControllerFixture, LevelStopsAtFourAndWarmsUpSixSecondsAfterEachStep) {
    const auto severe = lossy(0.3);
    std::vector<int> levels;
    for (int i = 0; i < 20; ++i) {
        auto d = feed(severe);
        if (d.changed) levels.push_back(d.level);
    }
    EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(ctl.level, 4);

    // Six seconds after a change the next window counts again, not before.
    auto c2 = bitrateController::fresh(t0);
    auto s = severe;
    s.time = t0 + 6s;
    ASSERT_TRUE(observeSample(c2, s).changed);
    s.time = t0 + 11s;
    EXPECT_FALSE(observeSample(c2, s).changed);
    s.time = t0 + 12s;
    EXPECT_TRUE(observeSample(c2, s).changed);
}

TEST_F(ControllerFixture, RecoversAfterFortyFiveCleanSeconds) {
    feedUntilChange(lossy(0.3), 1);
    ASSERT_EQ(ctl.level, 1);
    const auto changedAt = t;
    adaptDecision d;
    while (t < changedAt + 44s) {
        d = feed(healthy());
        ASSERT_FALSE(d.changed) << "too early at " << (t - changedAt) / 1s << " s";
    }
    d = feed(healthy());  // 46 s after the change
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(d.level, 0);
    EXPECT_EQ(d.reason, "网络稳定 45 秒");
    EXPECT_EQ(ctl.warmupEnd, t + 6s);
}

// A merely tolerable window (some loss, or an RTT of 40 ms or more) is not clean: the 45 seconds
// start again after it.
TEST_F(ControllerFixture, TolerableWindowsRestartTheCleanStretch) {
    struct Case {
        const char* name;
        double loss;
        std::uint64_t packets;
        int rtt;
        bool restarts;
    };
    const Case cases[] = {
        {"1.5% loss", 0.015, 1800, 3, true},
        {"1.4% loss", 0.014, 1800, 3, false},
        {"RTT 40", 0, 1800, 40, true},
        {"RTT 39", 0, 1800, 39, false},
        {"1.5% loss in a sparse window of 80", 0.015, 80, 3, true},
        {"1.5% loss in 79 packets", 0.015, 79, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctl = bitrateController::fresh(t0);
        t = t0 + 4s;
        feedUntilChange(lossy(0.3), 1);
        ASSERT_EQ(ctl.level, 1);
        const auto changedAt = t;
        for (int i = 0; i < 3; ++i) feed(healthy());  // past the 6 s warm-up
        auto s = healthy();
        s.loss = c.loss;
        s.packets = c.packets;
        s.rttMs = c.rtt;
        feed(s);
        const auto tolerableAt = t;
        while (t < changedAt + 44s) ASSERT_FALSE(feed(healthy()).changed);
        auto d = feed(healthy());
        EXPECT_EQ(d.changed, !c.restarts);
        if (c.restarts) {
            d = feedUntilChange(healthy(), 30);
            ASSERT_TRUE(d.changed);
            EXPECT_EQ(t, tolerableAt + 46s);
        }
    }
}

namespace {

// An automatic 4k60 stream whose encoder or viewer struggles.
qualitySample autoWindow() {
    auto s = healthy();
    s.autoMode = true;
    s.loadClass = 2;
    s.configuredKbps = 14000;
    s.kbps = 13000;
    return s;
}

}  // namespace

TEST_F(ControllerFixture, PerformanceLadderNeedsThreeSlowWindows) {
    struct Case {
        const char* name;
        double fps;
        int configuredFps;
        int decodeMs;
        bool droppedRose;
        double loss;
        std::uint64_t packets;
        const char* reason;  // nullptr: never slow
        bool changeDriven = false;
    };
    const Case cases[] = {
        {"encoder at half rate", 30, 60, 4, false, 0, 1800, "被控端编码帧率不足 30/60 fps"},
        {"encoder at 37 of 60", 37, 60, 4, false, 0, 1800, "被控端编码帧率不足 37/60 fps"},
        {"encoder at 38 of 60 is enough", 38, 60, 4, false, 0, 1800, nullptr},
        {"encoder slow but few packets", 30, 60, 4, false, 0, 39, nullptr},
        {"no frames at all is not slow", 0, 60, 4, false, 0, 1800, nullptr},
        {"30 fps preset is never encoder-slow", 10, 30, 4, false, 0, 1800, nullptr},
        {"decoding 25 ms at 60 fps", 60, 60, 25, false, 0, 1800, "主控端解码耗时较高 25ms"},
        {"decoding 24 ms at 60 fps", 60, 60, 24, false, 0, 1800, nullptr},
        {"decoding 38 ms at 30 fps", 30, 30, 38, false, 0, 1800, "主控端解码耗时较高 38ms"},
        {"decoding 37 ms at 30 fps", 30, 30, 37, false, 0, 1800, nullptr},
        {"dropped frames on a clean link", 60, 60, 10, true, 0.009, 1800, "主控端持续掉帧，自动降低画质档位"},
        {"dropped frames with loss are the network's", 60, 60, 10, true, 0.01, 1800, nullptr},
        {"frames only on changes: a low rate is a quiet screen", 20, 60, 4, false, 0, 1800, nullptr, true},
        {"frames only on changes: slow decoding still counts", 60, 60, 25, false, 0, 1800, "主控端解码耗时较高 25ms",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctl = bitrateController::fresh(t0);
        t = t0 + 4s;
        auto s = autoWindow();
        s.fps = c.fps;
        s.configuredFps = c.configuredFps;
        s.decodeMs = c.decodeMs;
        s.droppedRose = c.droppedRose;
        s.loss = c.loss;
        s.packets = c.packets;
        s.changeDriven = c.changeDriven;
        EXPECT_FALSE(feed(s).changed);
        EXPECT_FALSE(feed(s).changed);
        auto d = feed(s);
        if (!c.reason) {
            EXPECT_FALSE(d.changed);
            EXPECT_EQ(ctl.perfBadWindows, 0);
            continue;
        }
        ASSERT_TRUE(d.changed);
        EXPECT_EQ(d.perfLevel, 1);
        EXPECT_EQ(d.level, 0);
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_EQ(ctl.warmupEnd, t + 8s);
        EXPECT_EQ(ctl.perfCleanSince, t);
    }
}

TEST_F(ControllerFixture, PerformanceLadderOnlyInAutoModeAndUpToTheLoadClass) {
    auto s = autoWindow();
    s.decodeMs = 30;
    s.autoMode = false;
    EXPECT_FALSE(feedUntilChange(s, 20).changed) << "fixed presets never use the performance ladder";

    ctl = bitrateController::fresh(t0);
    t = t0 + 4s;
    s.autoMode = true;
    s.loadClass = 0;
    EXPECT_FALSE(feedUntilChange(s, 20).changed) << "load class 0 cannot go lower";

    ctl = bitrateController::fresh(t0);
    t = t0 + 4s;
    s.loadClass = 1;
    auto d = feedUntilChange(s, 20);
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(d.perfLevel, 1);
    EXPECT_FALSE(feedUntilChange(s, 20).changed) << "perf level stays at the load class";
}

TEST_F(ControllerFixture, NetworkRuleComesBeforePerformance) {
    auto s = autoWindow();
    s.decodeMs = 30;
    feed(s);
    feed(s);
    s.loss = 0.2;  // severe and the third slow window at once
    auto d = feed(s);
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(d.level, 1);
    EXPECT_EQ(d.perfLevel, 0);
    EXPECT_EQ(ctl.perfBadWindows, 3) << "the performance count carries on";
}

TEST_F(ControllerFixture, PerformanceRecoversAfterNinetySecondsOnlyAtBitrateLevelZero) {
    auto slow = autoWindow();
    slow.decodeMs = 30;
    ASSERT_TRUE(feedUntilChange(slow, 3).changed);
    ASSERT_EQ(ctl.perfLevel, 1);
    const auto changedAt = t;
    auto good = autoWindow();
    while (t < changedAt + 88s) ASSERT_FALSE(feed(good).changed) << (t - changedAt) / 1s;
    auto d = feed(good);  // 90 s
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(d.perfLevel, 0);
    EXPECT_EQ(d.reason, "编解码性能持续稳定 90 秒");
    EXPECT_EQ(ctl.warmupEnd, t + 8s);

    // With the bit-rate level above 0, the bit-rate ladder recovers first.
    ctl = bitrateController::fresh(t0);
    t = t0 + 4s;
    ASSERT_TRUE(feedUntilChange(slow, 3).changed);
    auto lossyAuto = autoWindow();
    lossyAuto.loss = 0.3;
    t += 8s;
    ASSERT_TRUE(feed(lossyAuto).changed);
    ASSERT_EQ(ctl.level, 1);
    ASSERT_EQ(ctl.perfLevel, 1);
    d = feedUntilChange(good, 100);
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(d.reason, "网络稳定 45 秒");
    EXPECT_EQ(d.perfLevel, 1);
    d = feedUntilChange(good, 100);
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(d.reason, "编解码性能持续稳定 90 秒");
}

// A window that is tolerable for the performance ladder (encoder short of 85%, decoding over 15 ms,
// dropped frames) restarts its 90 seconds.
TEST_F(ControllerFixture, TolerablePerformanceRestartsTheStretch) {
    auto slow = autoWindow();
    slow.decodeMs = 30;
    ASSERT_TRUE(feedUntilChange(slow, 3).changed);
    const auto changedAt = t;
    auto tolerable = autoWindow();
    tolerable.fps = 50;  // under 85% of 60
    for (int i = 0; i < 4; ++i) feed(autoWindow());  // past the 8 s warm-up
    feed(tolerable);
    const auto tolerableAt = t;
    while (t < changedAt + 90s) ASSERT_FALSE(feed(autoWindow()).changed);
    auto d = feedUntilChange(autoWindow(), 100);
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(t, tolerableAt + 90s);
}
