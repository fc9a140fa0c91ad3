#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "video/video_window.hpp"

using namespace corvantis::video;
using namespace std::chrono_literals;
using Clock = videoWindow::Clock;

namespace {

std::vector<std::uint8_t> rtp(std::uint16_t seq, bool marker, std::size_t size = 1100) {
    std::vector<std::uint8_t> p(size, 0);
    p[0] = 0x80;
    p[1] = std::uint8_t((marker ? 0x80 : 0) | 96);
    p[2] = std::uint8_t(seq >> 8);
    p[3] = std::uint8_t(seq);
    return p;
}

const auto t0 = Clock::time_point{} + 1000h;

}  // namespace

TEST(VideoWindow, CountsPacketsBytesAndFrames) {
    videoWindow w(t0);
    w.count(rtp(1, false, 1000));
    w.count(rtp(2, true, 500));
    w.count(std::vector<std::uint8_t>{0x80});        // too short for a marker
    w.count(std::vector<std::uint8_t>{0x80, 0x80});  // two bytes: the marker counts
    w.count(std::vector<std::uint8_t>{});
    EXPECT_EQ(w.packets(), 5u);
    EXPECT_EQ(w.bytes(), 1503u);
    EXPECT_EQ(w.frames(), 2u);
}

// Sequence gaps are packets lost before the host sent them (between the encoder and us). Wrap is
// not a gap, and neither is a jump of about a thousand or a step back.
TEST(VideoWindow, SequenceGaps) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> seqs;
        std::uint64_t gaps;
    };
    const Case cases[] = {
        {"contiguous", {1, 2, 3, 4}, 0},
        {"one missing", {1, 3}, 1},
        {"several holes", {1, 3, 4, 8}, 4},
        {"wrap", {65534, 65535, 0, 1}, 0},
        {"hole across wrap", {65534, 1}, 2},
        {"998 missing", {1, 1000}, 998},
        {"999 missing", {1, 1001}, 999},
        {"1000 missing is a jump", {1, 1002}, 0},
        {"step back", {10, 9}, 0},
        {"duplicate", {10, 10}, 0},
        {"numbering continues after a jump", {1, 5000, 5002}, 1},
    };
    for (const auto& c : cases) {
        videoWindow w(t0);
        for (auto s : c.seqs) w.count(rtp(s, false));
        EXPECT_EQ(w.gaps(), c.gaps) << c.name;
    }
    // Packets of 3 bytes or less carry no sequence number and do not disturb the count.
    videoWindow w(t0);
    w.count(rtp(1, false));
    w.count(std::vector<std::uint8_t>{0x80, 0x60, 0x00});
    w.count(rtp(2, false));
    EXPECT_EQ(w.gaps(), 0u);
}

TEST(VideoWindow, DueAfterTwoSeconds) {
    videoWindow w(t0);
    EXPECT_FALSE(w.due(t0 + 1999ms));
    EXPECT_TRUE(w.due(t0 + 2s));
}

// A fixture holding the counters that other tasks write.
class WindowFixture : public ::testing::Test {
protected:
    windowReport closeAt(Clock::time_point t) { return w.close(t, rtcp, viewer, q); }
    void send(int packets, int markerEvery, std::size_t size = 1000) {
        for (int i = 0; i < packets; ++i) w.count(rtp(seq++, (i + 1) % markerEvery == 0, size));
    }
    videoRTCPStats rtcp;
    viewerStats viewer;
    windowQuality q{10000, 60, 0, false, 2};
    videoWindow w{t0};
    std::uint16_t seq = 100;
};

TEST_F(WindowFixture, RatesOverTheWindow) {
    send(120, 2);
    auto r = closeAt(t0 + 2s);
    EXPECT_DOUBLE_EQ(r.seconds, 2.0);
    EXPECT_DOUBLE_EQ(r.fps, 30);
    EXPECT_DOUBLE_EQ(r.packetRate, 60);
    EXPECT_DOUBLE_EQ(r.kbps, 480);
    EXPECT_EQ(r.sample.packets, 120u);
    EXPECT_DOUBLE_EQ(r.sample.kbps, 480);
    EXPECT_DOUBLE_EQ(r.sample.fps, 30);
    EXPECT_EQ(r.sample.configuredKbps, 10000);
    EXPECT_EQ(r.sample.configuredFps, 60);
    EXPECT_EQ(r.sample.time, t0 + 2s);
    EXPECT_EQ(r.sample.loadClass, 2);
    // The next window starts at the close with its counters at zero.
    EXPECT_EQ(w.start(), t0 + 2s);
    EXPECT_EQ(w.packets(), 0u);
    EXPECT_EQ(w.bytes(), 0u);
    EXPECT_EQ(w.frames(), 0u);
    EXPECT_EQ(w.gaps(), 0u);
}

// Loss is the larger of the RTCP fraction (only from a block that arrived in this window) and the
// NACKs per packet sent in this window.
TEST_F(WindowFixture, LossFromReportsAndNacks) {
    send(100, 1);
    rtcp.rrCount = 1;
    rtcp.rrFrac = 26;  // 0.1015625
    rtcp.nack = 20;    // 20 / 100
    auto r = closeAt(t0 + 2s);
    EXPECT_DOUBLE_EQ(r.rrFraction, 26.0 / 256);
    EXPECT_EQ(r.nack, 20u);
    EXPECT_DOUBLE_EQ(r.sample.loss, 0.2);

    // No new report block: its fraction is old news. NACKs count per window.
    send(100, 1);
    rtcp.nack = 25;
    r = closeAt(t0 + 4s);
    EXPECT_DOUBLE_EQ(r.rrFraction, 0);
    EXPECT_EQ(r.nack, 5u);
    EXPECT_DOUBLE_EQ(r.sample.loss, 0.05);

    // A fresh block with a higher fraction wins.
    send(100, 1);
    rtcp.rrCount = 2;
    rtcp.rrFrac = 64;
    r = closeAt(t0 + 6s);
    EXPECT_DOUBLE_EQ(r.sample.loss, 0.25);
}

TEST_F(WindowFixture, EmptyWindowStillGivesASampleWithTheReportFraction) {
    rtcp.rrCount = 3;
    rtcp.rrFrac = 128;
    rtcp.nack = 9;
    auto r = closeAt(t0 + 2500ms);
    EXPECT_EQ(r.sample.packets, 0u);
    EXPECT_DOUBLE_EQ(r.sample.loss, 0.5);
    EXPECT_DOUBLE_EQ(r.fps, 0);
    EXPECT_DOUBLE_EQ(r.kbps, 0);
}

// A rise needs a total reported before: the first report carries everything since the page began.
TEST_F(WindowFixture, FreezesAndDropsRiseAgainstThePreviousReport) {
    struct Step {
        bool report;
        std::uint64_t freezes, dropped;
        bool freezesRose, droppedRose;
    };
    const Step steps[] = {
        {false, 0, 0, false, false},  // no telemetry yet
        {true, 4, 30, false, false},  // first report: nothing to compare with
        {true, 4, 30, false, false},  // unchanged
        {true, 5, 30, true, false},
        {true, 5, 31, false, true},
        {true, 6, 40, true, true},
    };
    auto t = t0;
    for (const auto& s : steps) {
        if (s.report) {
            viewer.freezes = s.freezes;
            viewer.dropped = s.dropped;
            viewer.reported = true;
        }
        t += 2s;
        auto r = closeAt(t);
        EXPECT_EQ(r.sample.freezesRose, s.freezesRose) << s.freezes;
        EXPECT_EQ(r.sample.droppedRose, s.droppedRose) << s.dropped;
    }
}

TEST_F(WindowFixture, OnlyTheFirstCloseIsFirst) {
    EXPECT_TRUE(closeAt(t0 + 2s).first);
    EXPECT_FALSE(closeAt(t0 + 4s).first);
    w.restart(t0 + 5s);
    EXPECT_FALSE(closeAt(t0 + 7s).first);
}

TEST_F(WindowFixture, LogLine) {
    send(150, 5, 1100);  // 30 frames
    w.count(rtp(seq += 3, true, 1100));  // 3 packets missing, one more frame
    rtcp.nack = 4;
    rtcp.pli = 2;
    rtcp.fir = 1;
    rtcp.rrCount = 7;
    rtcp.rrLost = 12;
    rtcp.rrFrac = 13;
    rtcp.rrJitter = 450;
    viewer.rttMs = 3;
    viewer.decMs = 5;
    viewer.setLink("wifi");
    q.perfLevel = 1;
    q.configuredKbps = 7500;
    auto r = closeAt(t0 + 2s);
    EXPECT_EQ(r.logLine,
              "[video-tx] fps=15.5 pkts/s=76 kbps=664 cap=7500 gaps=3 rtcp(nack=4 pli=2 fir=1 rrLost=12 frac=5.1% "
              "jitter=450) rtt=3ms decMs=5ms perf=1 viewer=wifi");
    EXPECT_EQ(r.sample.rttMs, 3);
    EXPECT_EQ(r.sample.decodeMs, 5);

    // Counts in the log are per window; the latest report's totals stay.
    auto r2 = closeAt(t0 + 4s);
    EXPECT_EQ(r2.logLine,
              "[video-tx] fps=0.0 pkts/s=0 kbps=0 cap=7500 gaps=0 rtcp(nack=0 pli=0 fir=0 rrLost=12 frac=0.0% "
              "jitter=450) rtt=3ms decMs=5ms perf=1 viewer=wifi");
}

TEST_F(WindowFixture, RestartZeroesTheCountersOnly) {
    send(50, 5);
    rtcp.nack = 10;
    w.restart(t0 + 1s);
    EXPECT_EQ(w.packets(), 0u);
    EXPECT_EQ(w.start(), t0 + 1s);
    EXPECT_FALSE(w.due(t0 + 2s));
    send(100, 5);
    auto r = closeAt(t0 + 3s);
    EXPECT_EQ(r.sample.packets, 100u);
    EXPECT_EQ(r.nack, 10u) << "NACKs are counted from the last close";
}
